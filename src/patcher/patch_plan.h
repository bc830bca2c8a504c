// PatchPlan: what planning decided for one pipeline run (the files that need
// work, where each of their chunks comes from, which bundles are needed,
// cached or to be downloaded). Built once on the patch job's thread and never
// changed; each stage works on its own copy, so it needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "manifest/manifest.h"

namespace qvl {

// A file that needs work; `index` is its position in the manifest's list.
struct FileTask {
  FileSpec spec;
  std::string target;  // edition directory + "/" + manifest path
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // sum of its chunk lengths
};

// A chunk copied from a file already on disk instead of a bundle.
struct LocalChunk {
  ChunkSpec chunk;
  std::int64_t source_offset = 0;
  std::string source_path;  // manifest path, relative to the edition directory
};

using BundleId = std::string;
using ManifestPosition = std::uint64_t;

// Invariants: local_chunks, download_chunks and file_bundles have an entry for
// every FileTask and no other file; the needed bundles are exactly the keys
// of bundle_files and bundle_refcount, split into the disjoint sets
// cached_bundles and bundles_to_download.
struct PatchPlan {
  std::vector<FileTask> files;
  std::unordered_set<BundleId> cached_bundles;
  std::unordered_set<BundleId> bundles_to_download;
  std::unordered_map<BundleId, std::vector<ManifestPosition>> bundle_files;
  std::unordered_map<ManifestPosition, std::vector<BundleId>> file_bundles;
  std::unordered_map<ManifestPosition, std::vector<LocalChunk>> local_chunks;
  std::unordered_map<ManifestPosition, std::vector<ChunkSpec>> download_chunks;
  std::unordered_map<BundleId, std::uint64_t> bundle_refcount;
  // For each needed bundle, the end of the last byte range taken from it:
  // the bytes it must hold at least, and all that is ever read of it.
  std::unordered_map<BundleId, std::uint64_t> bundle_sizes;
  std::uint64_t download_bytes = 0;
};

}  // namespace qvl
