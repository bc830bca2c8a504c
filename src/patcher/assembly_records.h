// The one game.db change assembly makes besides recording a file: before a
// target is replaced, its old chunk rows are removed, in a commit of their own
// that is on disk before the rename, so that no record ever describes bytes
// that are no longer there.
// Called by an assembly worker on its own connection, holding the pipeline's
// database write lock.
#pragma once

#include "common/result.h"
#include "database/game_db.h"
#include "manifest/manifest.h"

namespace qvl {

// Removes the recorded chunks of `file`'s path (and, when the new content has
// no chunks at all, its files row too, since an empty chunk list would then
// match it). The row keeps its path_id otherwise, for the record that follows.
// Nothing on record is no change.
Result<void> forget_recorded_content(GameDb& db, const FileSpec& file);

}  // namespace qvl
