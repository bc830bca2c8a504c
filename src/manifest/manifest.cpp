#include "manifest/manifest.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "files/http_client.h"
#include "game_state/game_state.h"
#include "manifest/http_get.h"
#include "manifest/manifest_parse.h"

namespace qvl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::uint64_t kBytesPerMebibyte = 1024 * 1024;
// The most a declared length reserves up front; a longer body still arrives,
// growing as it comes. A server that announces terabytes gets no more.
constexpr std::uint64_t kMaxReservedBytes = 64 * kBytesPerMebibyte;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The offset of the first byte that does not belong to a valid UTF-8
// sequence; only called once the fast check has failed.
std::size_t first_invalid_utf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                                                           : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
    if (length == 0) return i;
    for (std::size_t k = 1; k < length; ++k) {
      if (!continuation(i + k)) return i;
    }
    unsigned char second = length > 1 ? byte(i + 1) : 0;
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
      return i;
    }
    i += length;
  }
  return i;
}

// The retry counter shared by send, read and decode failures.
class RetryBudget {
 public:
  explicit RetryBudget(const ManifestFetchSettings& settings) : settings_(settings) {}

  // Spends one retry and prints the attempt line, or, when none is left,
  // gives the final error text.
  std::optional<Error> spend(std::string_view what, const std::string& error_text) {
    if (used_ >= settings_.max_retries) {
      return fail(fmt::format("Failed to {} after {} retries: {}", what, settings_.max_retries, error_text));
    }
    ++used_;
    print_line(fmt::format("Failed to {} (attempt {}/{}): {}", what, used_, settings_.max_retries, error_text));
    std::this_thread::sleep_for(settings_.retry_pause);
    return std::nullopt;
  }

 private:
  const ManifestFetchSettings& settings_;
  int used_ = 0;
};

// Reads the whole body of `response` into `body`, with room for the JSON
// reader's padding after it. Read failures retry on the same response,
// keeping what arrived.
Result<void> read_body(HttpGet& response, RetryBudget& retries, std::string& body) {
  if (auto declared = response.declared_length()) {
    body.reserve(std::min(*declared, kMaxReservedBytes) + simdjson::SIMDJSON_PADDING);
  }
  std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    auto read = response.read(buffer);
    if (!read) {
      if (auto final_error = retries.spend("read manifest response", read.error())) return *final_error;
      continue;
    }
    if (*read == 0) break;
    body.append(buffer.data(), *read);
  }
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  return success();
}

// Steps from the first request to a body that is valid UTF-8.
Result<std::string> download_manifest_text(const std::string& url, const ManifestFetchSettings& settings) {
  RetryBudget retries(settings);
  for (;;) {
    auto client = HttpGet::create(settings.connect_timeout, settings.stall_timeout);
    if (!client) return std::move(client).take_error();
    HttpGet& response = **client;
    if (auto sent = response.send(url); !sent) {
      if (auto final_error = retries.spend("download manifest", sent.error())) return *final_error;
      continue;
    }
    if (response.status() < 200 || response.status() > 299) {
      return fail(fmt::format("Failed to download manifest: HTTP {}", http_status_text(response.status())));
    }
    print_line(fmt::format("Manifest size: {} MB", response.declared_length().value_or(0) / kBytesPerMebibyte));
    std::string body;
    if (auto read = read_body(response, retries, body); !read) return std::move(read).take_error();
    if (simdjson::validate_utf8(body.data(), body.size())) return body;
    std::string decode_error = fmt::format("invalid UTF-8 sequence at byte offset {}", first_invalid_utf8(body));
    if (auto final_error = retries.spend("decode manifest text", decode_error)) return *final_error;
  }
}

}  // namespace

Result<std::vector<FileSpec>> load_manifest(const std::string& url, AppHandle& app) {
  return load_manifest(url, app, ManifestFetchSettings{});
}

Result<std::vector<FileSpec>> load_manifest(const std::string& url, AppHandle& app,
                                            const ManifestFetchSettings& settings) {
  print_line(fmt::format("Opening manifest at {}", url));
  auto load_start = Clock::now();
  set_game_state(app, Patching{Scanning{FetchingManifest{}}});

  print_line("Downloading manifest...");
  auto download_start = Clock::now();
  auto text = download_manifest_text(url, settings);
  if (!text) return std::move(text).take_error();
  print_line(fmt::format("Downloaded manifest in {:.2f}s ({} bytes)", seconds_since(download_start), text->size()));

  PaddedText padded{text->data(), text->size(), text->capacity()};
  print_line("Parsing manifest JSON...");
  auto parse_start = Clock::now();
  ManifestReader reader;
  if (auto parsed = reader.parse(padded); !parsed) return std::move(parsed).take_error();
  print_line(fmt::format("Parsed JSON in {:.2f}s", seconds_since(parse_start)));

  print_line("Building manifest structures...");
  auto build_start = Clock::now();
  auto files = reader.build();
  if (!files) return files;
  print_line(fmt::format("Built {} file specs in {:.2f}s", files->size(), seconds_since(build_start)));
  print_line(fmt::format("Manifest loaded successfully in {:.2f}s total", seconds_since(load_start)));
  return files;
}

Result<std::vector<FileSpec>> parse_manifest(std::string_view text) {
  std::string padded_copy;
  padded_copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded_copy.assign(text);
  if (!simdjson::validate_utf8(padded_copy.data(), padded_copy.size())) {
    return fail(fmt::format("{}invalid UTF-8 sequence at byte offset {}", kParseFailurePrefix,
                            first_invalid_utf8(padded_copy)));
  }
  PaddedText padded{padded_copy.data(), padded_copy.size(), padded_copy.capacity()};
  ManifestReader reader;
  if (auto parsed = reader.parse(padded); !parsed) return std::move(parsed).take_error();
  return reader.build();
}

namespace {

// What the patcher itself keeps in the edition directory: a manifest file of
// one of these names would be renamed over the open game database, the
// marker of an unfinished run or the downloaded bundles.
constexpr std::string_view kPatcherOwnNames[] = {"game.db", "game.db-wal", "game.db-shm", ".qvl_patch_incomplete",
                                                 ".bundles"};

bool is_patcher_own_name(std::string_view first_part) {
  return std::find(std::begin(kPatcherOwnNames), std::end(kPatcherOwnNames), first_part) !=
         std::end(kPatcherOwnNames);
}

}  // namespace

// "\" counts as a separator and ":" as unsafe anywhere because both are
// separators or stream markers where the launcher also runs (Windows). A path
// must be in normal form, so that no two texts name one file ("a" and "./a",
// "a//b" and "a/b"), and must not end with the suffix of the patcher's
// temporary files, so that no file is another file's temporary file: either
// would let two workers write one file at the same time.
bool is_safe_manifest_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;  // also covers "C:"
  // The system ends a path at its first NUL, so "..\0x" would name "..".
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.ends_with(kTemporaryFileSuffix)) return false;
  std::size_t part_start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(part_start, i - part_start);
      if (part.empty() || part == "." || part == "..") return false;
      if (part_start == 0 && is_patcher_own_name(part)) return false;
      part_start = i + 1;
    }
  }
  return true;
}

bool is_safe_bundle_id(std::string_view bundle_id) {
  if (bundle_id.empty() || bundle_id.find("..") != std::string_view::npos) return false;
  for (char c : bundle_id) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    if (!safe) return false;
  }
  return true;
}

}  // namespace qvl
