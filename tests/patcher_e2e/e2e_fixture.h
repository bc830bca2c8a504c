// What the end-to-end tests of the patch job share: a throw-away launcher
// folder with one edition directory, editions generated and packed on the
// spot, a loopback server for them, the job run with short waits, and checks
// of the installed tree against its source. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_data_dir.h"
#include "common/console.h"
#include "patcher_e2e/edition_server.h"
#include "app/memory_app.h"
#include "game_state/game_state.h"
#include "patcher/patch_job.h"
#include "settings/settings.h"
#include "support/packer/packer.h"
#include "support/packer/tree.h"
#include "support/test_files.h"

namespace qvl::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_bytes;
using test::write_bytes;

// launcher.db lives in APP_DATA_DIR, which a process sets once.
inline void ensure_app_data_dir() {
  static const test::TempFolder folder("qvl_e2e_appdata");  // removed at exit
  static const bool set = (set_app_data_dir(folder.path()), true);
  (void)set;
}

// A small edition: several chunks per file and several bundles, quick to build.
inline packer::TreeOptions small_tree(std::uint64_t seed) {
  packer::TreeOptions options;
  options.seed = seed;
  options.large = {0, 0, 0};
  options.medium = {3, 96u << 10, 300u << 10};
  options.small = {10, 1, 24u << 10};
  options.empty_files = 1;
  return options;
}

inline packer::PackOptions small_pack() {
  packer::PackOptions options;
  options.chunk_size = 32u << 10;
  options.bundle_size = 96u << 10;
  return options;
}

inline PatchJobSettings quick_settings() {
  PatchJobSettings settings;
  settings.manifest.stall_timeout = 5s;
  settings.manifest.retry_pause = 5ms;
  settings.manifest.max_retries = 1;
  settings.pipeline.download.stall_timeout = 5s;
  settings.pipeline.download.first_retry_delay = 5ms;
  settings.pipeline.download.max_retries = 1;
  return settings;
}

// `size` bytes that no compressor can shrink, the same for the same seed.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// Entries of an edition directory that are the patcher's own bookkeeping.
inline bool is_bookkeeping(const std::string& relative) {
  return relative == "game.db" || relative == "game.db-wal" || relative == "game.db-shm" ||
         relative == ".qvl_patch_incomplete" || relative.starts_with(".bundles");
}

// Regular files under `root`, relative path -> bytes, bookkeeping left out.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).generic_string();
    if (!is_bookkeeping(relative)) files.emplace(relative, read_bytes(entry.path()));
  }
  return files;
}

// The names of the files that differ between two trees (missing, extra or
// changed), so a failure says which files, not megabytes of bytes.
inline std::vector<std::string> tree_differences(const fs::path& expected, const fs::path& actual) {
  auto want = tree_of(expected);
  auto have = tree_of(actual);
  std::vector<std::string> different;
  for (const auto& [path, bytes] : want) {
    auto found = have.find(path);
    if (found == have.end()) different.push_back("missing " + path);
    else if (found->second != bytes) different.push_back("changed " + path);
  }
  for (const auto& [path, bytes] : have) {
    if (!want.contains(path)) different.push_back("extra " + path);
  }
  return different;
}

// An application handle that records through a MemoryApp and lets a test act
// on an event on the emitting thread itself, before the emitter goes on; so a
// cancellation can land exactly between two steps of the job.
class ObservedApp final : public AppHandle {
 public:
  using Observer = std::function<void(std::string_view event, const Json& payload)>;
  explicit ObservedApp(std::shared_ptr<MemoryApp> inner) : inner_(std::move(inner)) {}

  void observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void emit(std::string_view event, const Json& payload) override {
    inner_->emit(event, payload);
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(event, payload);
  }
  Result<std::filesystem::path> executable_path() const override { return inner_->executable_path(); }
  Result<std::filesystem::path> app_data_dir() const override { return inner_->app_data_dir(); }
  void spawn(std::function<void()> task) override { inner_->spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    inner_->spawn_blocking(std::move(work), std::move(done));
  }
  const config::AppConfig& config() const override { return inner_->config(); }
  Result<void> restart() override { return inner_->restart(); }
  void exit(int code) override { inner_->exit(code); }

 private:
  std::shared_ptr<MemoryApp> inner_;
  std::mutex mutex_;
  Observer observer_;
};

// True for a Processing state.
inline bool is_processing_state(std::string_view event, const Json& payload) {
  return event == kGameStateChanged && payload.value("type", "") == "Patching" &&
         payload["data"]["phase"].value("phase", "") == "Processing";
}

class PatchJobE2E : public testing::Test {
 protected:
  void SetUp() override {
    ensure_app_data_dir();
    fs::create_directories(root_ / "launcher");
    app_ = std::make_shared<MemoryApp>(root_ / "launcher" / "qvl_launcher", app_data_dir());
    observed_ = std::make_shared<ObservedApp>(app_);
    static int editions = 0;
    slug_ = "qvl_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(++editions);
    game_dir_ = root_ / "launcher" / slug_;
  }
  void TearDown() override {
    server_.reset();
    observed_.reset();
    app_.reset();
  }

  // Generates a tree under `name`/source and packs it into `name`/pack.
  fs::path make_edition(const std::string& name, const packer::TreeOptions& tree,
                        const packer::PackOptions& pack = small_pack()) {
    fs::path source = root_ / name / "source";
    auto generated = packer::generate_tree(source, tree);
    EXPECT_TRUE(generated.ok()) << generated.error();
    pack_edition(name, pack);
    return source;
  }
  // Packs `name`/source (made by hand or by mutate_tree) into `name`/pack.
  void pack_edition(const std::string& name, const packer::PackOptions& pack = small_pack()) {
    auto packed = packer::pack_directory(root_ / name / "source", root_ / name / "pack", pack);
    ASSERT_TRUE(packed.ok()) << packed.error();
  }
  fs::path source_of(const std::string& name) const { return root_ / name / "source"; }
  fs::path pack_of(const std::string& name) const { return root_ / name / "pack"; }

  void serve(const std::string& name) {
    if (!server_) server_ = std::make_unique<EditionServer>(pack_of(name));
    else server_->serve(pack_of(name));
  }

  PatchJob job(const std::string& version, bool validate = false) const {
    return PatchJob{observed_, game_dir_.string(), slug_, version, server_->manifest_url(),
                    server_->chunks_url(), validate};
  }

  void run(const std::string& version, bool validate = false) {
    run_patch_job(job(version, validate), quick_settings());
  }

  // Runs the job with standard output and error captured.
  struct Printed {
    std::string out;
    std::string err;
  };
  Printed run_capturing(const std::string& version, bool validate = false) {
    console::Capture capture;
    run(version, validate);
    Printed printed;
    printed.out = capture.out_text();
    printed.err = capture.err_text();
    return printed;
  }

  std::vector<Json> states() const {
    std::vector<Json> found;
    for (const auto& event : app_->events_named(kGameStateChanged)) found.push_back(event.payload);
    return found;
  }
  // The "type" of each state, with consecutive Processing states merged, so
  // a sequence reads like the page's.
  std::vector<std::string> state_types() const {
    std::vector<std::string> types;
    for (const auto& state : states()) {
      std::string type = state["type"].get<std::string>();
      if (type == "Patching") {
        const Json& phase = state["data"]["phase"];
        type = phase["phase"].get<std::string>();
        if (type == "Scanning") type = phase["progress"]["status"].get<std::string>();
      }
      if (types.empty() || types.back() != type || type != "Processing") types.push_back(type);
    }
    return types;
  }
  Json last_state() const {
    auto all = states();
    return all.empty() ? Json() : all.back();
  }

  // Puts every bundle of `name` into the edition's bundles directory, as an
  // interrupted earlier run would have left them.
  void seed_bundles(const std::string& name) {
    fs::create_directories(game_dir_ / ".bundles");
    for (const auto& entry : fs::directory_iterator(pack_of(name) / "chunks")) {
      fs::copy_file(entry.path(), game_dir_ / ".bundles" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(game_dir_)) {
      if (entry.path().filename().string().ends_with(".qvl_tmp")) found.push_back(entry.path().string());
    }
    return found;
  }
  Json manifest_of(const std::string& name) const {
    return Json::parse(read_bytes(pack_of(name) / "manifest.json"));
  }

  bool marker_set() const { return fs::exists(game_dir_ / ".qvl_patch_incomplete"); }
  std::vector<std::string> bundle_files() const {
    std::vector<std::string> names;
    if (!fs::exists(game_dir_ / ".bundles")) return names;
    for (const auto& entry : fs::directory_iterator(game_dir_ / ".bundles")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test::TempFolder folder_{"qvl_e2e"};
  fs::path root_ = folder_.path();
  fs::path game_dir_;
  std::string slug_;
  std::shared_ptr<MemoryApp> app_;
  std::shared_ptr<ObservedApp> observed_;
  std::unique_ptr<EditionServer> server_;
};

}  // namespace qvl::e2e
