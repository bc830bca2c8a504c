// The one JSON type for everything that crosses between page and backend.
// Ordered, because the page and the tests read objects with their keys in the
// order the program wrote them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qvl {

using Json = nlohmann::ordered_json;

// Compact JSON text, with every finite double in the shortest form that reads
// back as the same double and every non-finite one as null. The JSON library's
// own writer is exact but not always shortest.
std::string to_json_text(const Json& value);

}  // namespace qvl
