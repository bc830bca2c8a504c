/*
 * Answers page requests from a sorted table of brotli-compressed files. answer_request turns a URL
 * path into four candidate keys, and AssetTable::get finds a key by binary search and decodes its
 * content; the first candidate that decodes becomes the body. The content type follows the key
 * that answered, not the requested path, so /about served from /about.html is sent as text/html.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/utf8.h"

namespace qvl::assets {

namespace {

using DecoderPtr = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

std::optional<std::vector<std::uint8_t>> brotli_decode(const std::uint8_t* data, std::size_t size) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  for (;;) {
    // Each round starts with the whole buffer free again. It holds 65,536 bytes, so a 100,000-byte
    // file needs more than one round.
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
      return out;
    }
    // All input was handed over at the start, so a call for more input means a truncated stream
    // and ends in the failure below.
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "/" in front, every "\" written as "/".
std::string key_of(std::string_view path) {
  std::string key = "/";
  key += path;
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

constexpr std::string_view kPageDocument = "index.html";

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // lower_bound gives the first key not less than the wanted one, which may be a different key,
  // hence the comparison after it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->data, entry->size);
}

std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // %2F gives 2 * 16 + 15 = 47, a slash. Both digits must lie inside the text, so a final %4 is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Read as UTF-8 only once all bytes are together, since one character may span several escapes,
  // as %C3%A9 does.
  return utf8::decode_lossy(bytes);
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The comparison is case-sensitive, so .PNG gets the fallback type.
    if (ends_with(key, extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> answer_request(const AssetTable& table, std::string_view url_path) {
  // One slash goes, before decoding, so an encoded slash at the end stays. A bare / leaves an
  // empty path, which stands for the page document.
  if (ends_with(url_path, "/")) url_path.remove_suffix(1);
  std::string path = percent_decode_utf8(url_path);
  if (path.empty()) {
    path = kPageDocument;
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For /about the keys are /about, /about.html, /about/index.html and /index.html.
  const std::array<std::string, 4> candidates{key_of(path), key_of(path + ".html"),
                                              key_of(path + "/index.html"), key_of(kPageDocument)};
  for (const auto& key : candidates) {
    if (auto body = table.get(key)) {
      return AssetResponse{key, std::move(*body), std::string(mime_type_for(key))};
    }
  }
  return std::nullopt;
}

}  // namespace qvl::assets
