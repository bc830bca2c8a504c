#include "game_state/game_state.h"

namespace qvl {

Json to_json(const GameState& state) { return state.value; }

void cancel_patch() {}

}  // namespace qvl
