// Semantic versions as releases name them (MAJOR.MINOR.PATCH, optionally
// "-" pre-release and "+" build metadata) and their precedence: a pre-release
// comes before its release, its identifiers compare numerically when both are
// numbers, a number before a word, words in ASCII order, fewer before more;
// build metadata never counts. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty: a release
  std::string build;                    // kept as written; no part of precedence
};

// Reads `text` whole; the error says what is wrong with it.
Result<SemanticVersion> read_semantic_version(std::string_view text);

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace qvl
