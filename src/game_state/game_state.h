// The launcher's one current game state and the patch cancellation flag.
#pragma once

#include <string>

#include "common/json.h"

namespace qvl {

struct GameState {
  Json value = Json{{"type", "NotInstalled"}};
};

Json to_json(const GameState& state);

// Sets the patch cancellation flag.
void cancel_patch();

}  // namespace qvl
