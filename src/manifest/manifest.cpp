#include "manifest/manifest.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <thread>
#include <variant>

#include "common/console.h"
#include "common/utf8.h"
#include "files/http_transport.h"
#include "game_state/game_state.h"
#include "manifest/http_get.h"
#include "manifest/manifest_parse.h"
#include "platform/memory.h"

namespace qvl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::uint64_t kBytesPerMebibyte = 1024 * 1024;
// The most a declared length reserves up front; a longer body still arrives,
// growing as it comes. A server that announces terabytes gets no more. The
// reservation is address space only until bytes arrive, so it may cover the
// largest manifests: each regrowth copies everything received so far.
constexpr std::uint64_t kMaxReservedBytes = 512 * kBytesPerMebibyte;

constexpr std::string_view kSendFailure = "download manifest";
constexpr std::string_view kReadFailure = "read manifest response";
constexpr std::string_view kDecodeFailure = "decode manifest text";

Error out_of_memory(std::size_t bytes) {
  return fail(fmt::format("Failed to read manifest response: no memory for {} bytes", bytes));
}

Error too_large(std::uint64_t max_body_bytes) {
  if (max_body_bytes % kBytesPerMebibyte == 0) {
    return fail(fmt::format("Failed to download manifest: the manifest is larger than {} MiB",
                            max_body_bytes / kBytesPerMebibyte));
  }
  return fail(fmt::format("Failed to download manifest: the manifest is larger than {} bytes", max_body_bytes));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
    console::out_flushed(fmt::format("Failed to {} (attempt {}/{}): {}", what, used_, settings_.max_retries, error_text));
    std::this_thread::sleep_for(settings_.retry_pause);
    return std::nullopt;
  }

 private:
  const ManifestFetchSettings& settings_;
  int used_ = 0;
};

// A failure that a new request may not meet again.
struct RetryableFailure {
  std::string_view what;  // the step that failed, as the texts name it
  std::string text;
};

// How one request ended: the manifest text (valid UTF-8, with room for the
// JSON reader's padding after it), a failure worth another request, or the
// end of the load.
using Attempt = std::variant<platform::LargeBuffer, RetryableFailure, Error>;

// Reads the whole body of `response`, up to the settings' cap: a body that
// is longer ends the load, since a server that sent it will send it again.
Attempt read_body(HttpGet& response, const ManifestFetchSettings& settings) {
  platform::LargeBuffer body;
  if (auto declared = response.declared_length()) {
    (void)body.reserve(std::min({*declared, kMaxReservedBytes, settings.max_body_bytes}) +
                       simdjson::SIMDJSON_PADDING);
  }
  std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    auto read = response.read(buffer);
    if (!read) return RetryableFailure{kReadFailure, read.error()};
    if (*read == 0) break;
    if (body.size() + *read > settings.max_body_bytes) return too_large(settings.max_body_bytes);
    if (!body.append(buffer.data(), *read)) return out_of_memory(body.size() + *read);
  }
  if (!body.reserve(body.size() + simdjson::SIMDJSON_PADDING)) {
    return out_of_memory(body.size() + simdjson::SIMDJSON_PADDING);
  }
  return body;
}

Attempt decoded(platform::LargeBuffer body) {
  if (simdjson::validate_utf8(body.data(), body.size())) return body;
  return RetryableFailure{kDecodeFailure,
                         fmt::format("invalid UTF-8 sequence at byte offset {}",
                                     utf8::first_invalid_offset(std::string_view(body.data(), body.size())))};
}

// One request on a client of its own, from sending to a decoded body.
Attempt fetch_once(const std::string& url, const ManifestFetchSettings& settings) {
  auto client = HttpGet::create(settings.connect_timeout, settings.stall_timeout);
  if (!client) return std::move(client).take_error();
  HttpGet& response = **client;
  if (auto sent = response.send(url); !sent) return RetryableFailure{kSendFailure, sent.error()};
  if (!is_success_status(response.status())) {
    return fail(fmt::format("Failed to download manifest: HTTP {}", http_status_text(response.status())));
  }
  console::out_flushed(fmt::format("Manifest size: {} MB", response.declared_length().value_or(0) / kBytesPerMebibyte));
  Attempt body = read_body(response, settings);
  if (auto* bytes = std::get_if<platform::LargeBuffer>(&body)) return decoded(std::move(*bytes));
  return body;
}

// Requests until one gives a body that is valid UTF-8, or the retries run
// out. Each retry starts from nothing: the failed attempt's client, response
// and bytes are gone before the pause.
Result<platform::LargeBuffer> download_manifest_text(const std::string& url, const ManifestFetchSettings& settings) {
  RetryBudget retries(settings);
  for (;;) {
    Attempt attempt = fetch_once(url, settings);
    if (auto* text = std::get_if<platform::LargeBuffer>(&attempt)) return std::move(*text);
    if (auto* error = std::get_if<Error>(&attempt)) return std::move(*error);
    const auto& failure = std::get<RetryableFailure>(attempt);
    if (auto final_error = retries.spend(failure.what, failure.text)) return *final_error;
  }
}

}  // namespace

Result<std::vector<FileSpec>> load_manifest(const std::string& url, const GameStatePublisher& publish) {
  return load_manifest(url, publish, ManifestFetchSettings{});
}

Result<std::vector<FileSpec>> load_manifest(const std::string& url, const GameStatePublisher& publish,
                                            const ManifestFetchSettings& settings) {
  console::out_flushed(fmt::format("Opening manifest at {}", url));
  auto load_start = Clock::now();
  publish(Patching{Scanning{FetchingManifest{}}});

  console::out_flushed("Downloading manifest...");
  auto download_start = Clock::now();
  auto text = download_manifest_text(url, settings);
  if (!text) return std::move(text).take_error();
  console::out_flushed(fmt::format("Downloaded manifest in {:.2f}s ({} bytes)", seconds_since(download_start), text->size()));

  PaddedText padded{text->data(), text->size(), text->capacity()};
  console::out_flushed("Parsing manifest JSON...");
  auto parse_start = Clock::now();
  ManifestReader reader;
  if (auto parsed = reader.parse(padded); !parsed) return std::move(parsed).take_error();
  console::out_flushed(fmt::format("Parsed JSON in {:.2f}s", seconds_since(parse_start)));

  console::out_flushed("Building manifest structures...");
  auto build_start = Clock::now();
  auto files = reader.build();
  if (!files) return files;
  console::out_flushed(fmt::format("Built {} file specs in {:.2f}s", files->size(), seconds_since(build_start)));
  console::out_flushed(fmt::format("Manifest loaded successfully in {:.2f}s total", seconds_since(load_start)));
  return files;
}

Result<std::vector<FileSpec>> parse_manifest(std::string_view text) {
  std::string padded_copy;
  padded_copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded_copy.assign(text);
  if (!simdjson::validate_utf8(padded_copy.data(), padded_copy.size())) {
    return fail(fmt::format("{}invalid UTF-8 sequence at byte offset {}", kParseFailurePrefix,
                            utf8::first_invalid_offset(padded_copy)));
  }
  PaddedText padded{padded_copy.data(), padded_copy.size(), padded_copy.capacity()};
  ManifestReader reader;
  if (auto parsed = reader.parse(padded); !parsed) return std::move(parsed).take_error();
  return reader.build();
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
