// The game.db changes assembly makes besides recording a file: before a
// target is replaced, its old records are removed, in a commit of their own
// that is on disk before the rename, so that no record ever describes bytes
// that are no longer there; and the records of a local file found not to
// hold what they say are removed.
// Called by an assembly worker on its own connection, holding the pipeline's
// database write lock.
#pragma once

#include <span>
#include <string>

#include "common/result.h"
#include "database/game_db.h"
#include "manifest/manifest.h"

namespace qvl {

// Removes the records of `file`'s path: its chunk rows and its files row,
// whose size and hash describe the bytes about to be replaced. The record
// that follows the rename is written anew. Nothing on record is no change.
Result<void> forget_recorded_content(GameDb& db, const FileSpec& file);

// Removes the records (chunk rows and files row) of each of `paths`, in one
// commit, for local files found not to hold what their records say (a chunk
// source that cannot be read, or whose bytes built a file of the wrong hash):
// the next run neither copies from them nor takes them as up to date.
Result<void> forget_recorded_paths(GameDb& db, std::span<const std::string> paths);

// Removes the records (chunk rows and files row) of every path of `files`
// that has any, in one commit that is on disk when this returns. Paths with
// nothing on record cost one look-up each; when none has any, nothing is
// committed at all.
Result<void> forget_recorded_contents(GameDb& db, std::span<const FileSpec* const> files);

}  // namespace qvl
