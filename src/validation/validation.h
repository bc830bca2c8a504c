// File validation: checks every file recorded in game.db against the disk
// before a patch; a missing, resized or changed file loses its records (and a
// damaged one is deleted) so that the pipeline builds it again. Runs on the
// patch job's thread with the job's game.db connection; the cancellation flag
// may be set from any thread and takes effect before the next record.
#pragma once

#include <string>

#include "common/result.h"
#include "database/game_db.h"
#include "game_state/game_state.h"

namespace qvl {

// True when validation was cancelled; an error text when game.db failed.
// Publishes ValidatingFiles through `publish` before the first record and
// after each one.
Result<bool> validate_files(const std::string& game_dir, GameDb& db, const GameStatePublisher& publish,
                            const CancelFlag& cancel);

}  // namespace qvl
