// The one JSON type for everything that crosses between page and backend.
// Ordered, because the page and the tests read objects with their keys in the
// order the program wrote them.
#pragma once

#include <nlohmann/json.hpp>

namespace qvl {
using Json = nlohmann::ordered_json;
}
