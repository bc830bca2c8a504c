#include "common/file_spec.h"

#include <algorithm>
#include <iterator>

#include "common/edition_files.h"

namespace qvl {

namespace {

bool is_game_db_companion_name(std::string_view name) {
  std::string_view db_name = kGameDbFileName;
  if (!name.starts_with(db_name)) return false;
  std::string_view suffix = name.substr(db_name.size());
  return std::find(std::begin(kGameDbCompanionSuffixes), std::end(kGameDbCompanionSuffixes), suffix) !=
         std::end(kGameDbCompanionSuffixes);
}

// What the patcher itself keeps in the edition directory: a manifest file of
// one of these names would be renamed over the open game database or one of
// SQLite's files beside it (a "-journal" there is taken for the journal of an
// interrupted write and played back or deleted), the marker of an unfinished
// run or the downloaded bundles.
bool is_patcher_own_name(std::string_view first_part) {
  return first_part == kGameDbFileName || is_game_db_companion_name(first_part) ||
         first_part == kIncompletePatchMarkerName || first_part == kBundlesDirName;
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

}  // namespace qvl
