// Fuzz target for the page server's answer to a URL path: percent-decoding,
// the candidate keys and the look-up. Whatever the path, the answer must come
// from the table unchanged, under a key the table holds, with that key's
// content type; decoding must always give valid UTF-8.
#include <brotli/encode.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "fuzz_check.h"

namespace {

using qvl::fuzz::check;

std::vector<std::uint8_t> brotli_of(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  bool done = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  check(done, "the fixture compresses");
  out.resize(size);
  return out;
}

// A small page: plain files, a folder with its own index, names that need
// percent-encoding, and one entry whose content does not decode.
struct Page {
  std::map<std::string, std::string> contents;  // key -> plain text
  std::vector<std::vector<std::uint8_t>> compressed;
  std::vector<qvl::assets::AssetEntry> entries;
  qvl::assets::AssetTable table;

  Page() {
    contents = {{"/index.html", "<!doctype html>root"},
                {"/about.html", "about"},
                {"/assets/app.js", "console.log(1)"},
                {"/docs/index.html", "docs"},
                {"/space name.txt", "spaced"},
                {"/\xC3\xA9t\xC3\xA9.css", "body{}"}};
    for (const auto& [key, text] : contents) {
      compressed.push_back(brotli_of(text));
      entries.push_back({key, compressed.back().data(), compressed.back().size()});
    }
    static const std::uint8_t kNotBrotli[] = {0xff, 0x00, 0x13, 0x37};
    entries.push_back({"/broken.js", kNotBrotli, sizeof kNotBrotli});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    table = qvl::assets::AssetTable(entries);
  }
};

const Page& page() {
  static const Page instance;
  return instance;
}

void check_answer(std::string_view url_path) {
  auto answer = qvl::assets::answer_request(page().table, url_path);
  check(answer.has_value(), "every path is answered while the page document exists");
  auto known = page().contents.find(answer->key);
  check(known != page().contents.end(), "the answer comes under a key of the table");
  check(std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()) == known->second,
        "the answer is the stored content, unchanged");
  check(answer->mime_type == qvl::assets::mime_type_for(answer->key), "the content type is the key's");
}

void check_decoding(std::string_view text) {
  std::string decoded = qvl::assets::percent_decode_utf8(text);
  check(simdjson::validate_utf8(decoded.data(), decoded.size()), "decoded text is valid UTF-8");
  bool plain = text.find('%') == std::string_view::npos && simdjson::validate_utf8(text.data(), text.size());
  if (plain) check(decoded == text, "valid UTF-8 without '%' decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url_path(reinterpret_cast<const char*>(data), size);
  check_answer(url_path);
  check_decoding(url_path);
  return 0;
}
