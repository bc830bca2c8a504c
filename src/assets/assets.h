// The asset table: every file of the page, brotli-compressed, in a static map
// made when the program is built, and the page server's way of answering a
// request from it. Read-only for the life of the process: any thread may look
// up, and each look-up decodes into a buffer of its own (nothing is cached).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::assets {

// One file: its key ("/" + path inside the page build folder, "/" as
// separator) and its content as one brotli stream.
struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must be sorted by key and outlive the table.
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The decoded bytes under exactly `key`; nothing when the key is absent or
  // its content does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

// The table built from the page's build output, placed in the program.
AssetTable embedded_assets();

// The 32 x 32 RGBA default window icon (4,096 bytes, rows from the top),
// decoded from the first packaging icon when the program is built.
std::span<const std::uint8_t> embedded_window_icon();

struct AssetResponse {
  std::string key;  // the key that answered
  std::vector<std::uint8_t> body;
  std::string mime_type;
};

// Answers a request for a URL path: trailing "/" removed, percent-decoded,
// then the path itself, path + ".html", path + "/index.html" and finally
// "index.html" are tried. Nothing only when not even the page document exists.
std::optional<AssetResponse> answer_request(const AssetTable& table, std::string_view url_path);

// Percent-decodes `text` and reads the bytes as UTF-8, each invalid sequence
// becoming U+FFFD. A "%" not followed by two hex digits stays as it is.
std::string percent_decode_utf8(std::string_view text);

// The content type sent for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace qvl::assets
