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

#include "app/app_handle.h"
#include "common/result.h"
#include "files/http_client.h"

namespace qvl {

// One chunk of a file: where its bytes go in the file, its identity, and where
// its compressed data lies inside a content bundle.
struct ChunkSpec {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string crc;
  std::uint64_t bundle_offset = 0;
  std::uint64_t length_in_bundle = 0;
  std::string bundle_crc;
};

// One file of the edition, in document order; `file_hash` is "" when the
// manifest gives no hash.
struct FileSpec {
  std::string path;
  std::string file_hash;
  std::vector<ChunkSpec> chunks;
};

// Settings of one load. The defaults are the launcher's; tests shorten them.
// A request has no limit on its whole duration, so a large manifest arrives
// over a slow link as long as it keeps moving.
struct ManifestFetchSettings {
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  std::chrono::milliseconds stall_timeout = kHttpStallTimeout;  // the longest time without a byte received
  std::chrono::milliseconds retry_pause{500};
  int max_retries = 3;  // shared by send, read and decode failures
};

// Downloads the manifest at `url` (used unchanged), publishes
// Patching{Scanning{FetchingManifest}} through `app`, and returns its files.
// Prints its progress lines on standard output; the error text is returned,
// not printed.
Result<std::vector<FileSpec>> load_manifest(const std::string& url, AppHandle& app);
Result<std::vector<FileSpec>> load_manifest(const std::string& url, AppHandle& app,
                                            const ManifestFetchSettings& settings);

// The JSON stage alone: parses `text` and builds the records with every check
// of a loaded manifest. Errors carry the same texts as in load_manifest.
Result<std::vector<FileSpec>> parse_manifest(std::string_view text);

// The suffix of the patcher's temporary files: a file's own path followed by it.
inline constexpr const char* kTemporaryFileSuffix = ".qvl_tmp";

// True when `path` may name a file inside the edition directory: not empty,
// not absolute (leading "/", "\" or drive letter and ":"), no ":" anywhere,
// in normal form (no "." or ".." part, no empty part, so no trailing
// separator), not ending with ".qvl_tmp" and not one of the patcher's own
// files (a first part of exactly "game.db", "game.db-wal", "game.db-shm",
// ".qvl_patch_incomplete" or ".bundles"), with both "/" and "\" taken as
// separators.
bool is_safe_manifest_path(std::string_view path);

// True when `bundle_id` may name a file in ".bundles" and a URL path segment:
// not empty, no "..", and only ASCII letters, digits, ".", "-" and "_".
bool is_safe_bundle_id(std::string_view bundle_id);

}  // namespace qvl
