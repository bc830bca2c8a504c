// The patch manifest: its records (FileSpec, ChunkSpec), its strict reader and
// load_manifest, which downloads, checks and converts one manifest document.
// Invariants: a returned list is complete and every record passed the checks
// (safe relative paths, safe bundle ids, strict integers); there is never a
// partial list. load_manifest blocks; call it from a thread that may wait
// (the patch job's). The other functions are pure and callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_spec.h"
#include "common/result.h"
#include "files/http_client.h"
#include "game_state/game_state.h"

namespace qvl {

// The most bytes a manifest body may have. A manifest of 100,000 files and
// 1,000,000 chunks is about 140 MB; 1 GiB leaves room for editions several
// times that, while a reply without end stops there instead of taking all
// the memory of the machine.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1024} * 1024 * 1024;

// Settings of one load. The defaults are the launcher's; tests shorten them.
// A request has no limit on its whole duration, so a large manifest arrives
// over a slow link as long as it keeps moving.
struct ManifestFetchSettings {
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  std::chrono::milliseconds stall_timeout = kHttpStallTimeout;  // the longest time without a byte received
  std::chrono::milliseconds retry_pause{500};
  int max_retries = 3;  // shared by send, read and decode failures
  std::uint64_t max_body_bytes = kMaxManifestBytes;  // a longer body ends the load, without retry
};

// Downloads the manifest at `url` (used unchanged), publishes
// Patching{Scanning{FetchingManifest}} through `publish`, and returns its files.
// A request that gets no response, a body that breaks off or stalls, and a
// body that is not UTF-8 each cost one of the shared retries and a new
// request: a response that failed once gives nothing more.
// Prints its progress lines on standard output; the error text is returned,
// not printed.
Result<std::vector<FileSpec>> load_manifest(const std::string& url, const GameStatePublisher& publish);
Result<std::vector<FileSpec>> load_manifest(const std::string& url, const GameStatePublisher& publish,
                                            const ManifestFetchSettings& settings);

// The JSON stage alone: parses `text` and builds the records with every check
// of a loaded manifest. Errors carry the same texts as in load_manifest.
Result<std::vector<FileSpec>> parse_manifest(std::string_view text);

// True when `bundle_id` may name a file in ".bundles" and a URL path segment:
// not empty, no "..", and only ASCII letters, digits, ".", "-" and "_".
bool is_safe_bundle_id(std::string_view bundle_id);

}  // namespace qvl
