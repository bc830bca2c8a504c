// A page for tests that open the real shell: an asset table holding one HTML
// document, a module script and a JSON file, and a run of the shell over it
// that ends when the page calls "report" (or a watchdog gives up).
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace qvl::testing {

inline std::vector<std::uint8_t> brotli_compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

inline constexpr const char* kScenarioPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>scenario</title>
<script type="module" crossorigin src="/scenario.js"></script></head>
<body><div id="root"></div></body></html>)";

// The scenario page as an asset table; the storage outlives the run.
struct ScenarioAssets {
  std::map<std::string, std::vector<std::uint8_t>> stored;
  std::vector<assets::AssetEntry> entries;
  explicit ScenarioAssets(const std::string& script) {
    stored = {{"/data.json", brotli_compress(R"({"served": true})")},
              {"/index.html", brotli_compress(kScenarioPage)},
              {"/scenario.js", brotli_compress(script)}};
    for (const auto& [key, data] : stored) entries.push_back({key, data.data(), data.size()});
  }
};

// Runs `builder` over the scenario page until it ends, with a watchdog that
// ends it after `limit`.
inline Result<int> run_scenario(shell::Builder& builder, const std::string& script,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ScenarioAssets scenario_assets(script);
  AppContext context = build_generated_context();
  context.assets = assets::AssetTable(scenario_assets.entries);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!finished) shell::request_exit();
  });
  char name[] = "shell_test";
  char* argv[] = {name, nullptr};
  auto ran = builder.run(std::move(context), 1, argv);
  finished = true;
  watchdog.join();
  return ran;
}

}  // namespace qvl::testing
