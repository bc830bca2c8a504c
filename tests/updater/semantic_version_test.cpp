/*
 * Checks how version strings are read and ordered, using tables of cases. read_semantic_version
 * gives either the parsed parts or an error message, and compare_precedence takes two parsed
 * versions and gives a result to test against zero. Each test therefore asserts on the read before
 * it uses the parts or the error.
 */
#include <gtest/gtest.h>

#include "updater/semantic_version.h"

namespace qvl {
namespace {

TEST(SemanticVersion, ReadsReleasesPreReleasesAndBuildMetadata) {
  struct Case {
    const char* text;
    // 64 bits wide, so the largest accepted number, 18446744073709551615, fits; one more is
    // refused as too large.
    std::uint64_t major, minor, patch;
    // Split at dots only: "alpha-beta.0.x-1" gives three identifiers, hyphens kept.
    std::vector<std::string> prerelease;
    // One unsplit string, where leading zeros may stand, as in "build.007".
    const char* build;
  };
  const Case cases[] = {
      {"0.22.12", 0, 22, 12, {}, ""},
      {"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}, ""},
      {"1.0.0-alpha-beta.0.x-1", 1, 0, 0, {"alpha-beta", "0", "x-1"}, ""},
      {"1.0.0+build.007", 1, 0, 0, {}, "build.007"},
      {"1.0.0-rc.1+exp.sha.5114f85", 1, 0, 0, {"rc", "1"}, "exp.sha.5114f85"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto version = read_semantic_version(c.text);
    ASSERT_TRUE(version) << c.text << ": " << version.error();
    EXPECT_EQ(version->major, c.major) << c.text;
    EXPECT_EQ(version->minor, c.minor) << c.text;
    EXPECT_EQ(version->patch, c.patch) << c.text;
    EXPECT_EQ(version->prerelease, c.prerelease) << c.text;
    EXPECT_EQ(version->build, c.build) << c.text;
  }
}

TEST(SemanticVersion, RefusesWhatIsNotOne) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A bad string reports one fault, matched by its full wording. The trailing space in "1.2.3 "
  // counts against the patch number, as nothing is trimmed.
  const Case cases[] = {
      {"", "expected MAJOR.MINOR.PATCH"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "major version is not a number"},
      {"1.x.3", "minor version is not a number"},
      {"1.2.-3", "patch version is not a number"},
      {"01.2.3", "major version has a leading zero"},
      {"18446744073709551616.0.0", "major version is too large"},
      {"1.2.3-", "empty identifier in the pre-release"},
      {"1.2.3-rc..1", "empty identifier in the pre-release"},
      {"1.2.3-rc.01", "numeric pre-release identifier with a leading zero"},
      {"1.2.3-rc_1", "unexpected character in the pre-release"},
      {"1.2.3+", "empty identifier in the build metadata"},
      {"1.2.3+a+b", "unexpected character in the build metadata"},
      {"1.2.3 ", "patch version is not a number"},
  };
  for (const auto& c : cases) {
    auto version = read_semantic_version(c.text);
    ASSERT_FALSE(version) << c.text;
    EXPECT_EQ(version.error(), c.error) << c.text;
  }
}

// Numeric identifiers compare as numbers (2 before 10, though "10" sorts first as text) and rank
// below words; a longer list beats its own prefix, and a release beats its pre-releases.
TEST(SemanticVersion, PrecedenceFollowsTheRules) {
  // Each is lower than the next.
  const char* ascending[] = {
      "0.22.11",       "0.22.12-0",    "0.22.12-2",     "0.22.12-10",     "0.22.12-alpha",
      "0.22.12-alpha.1", "0.22.12-alpha.beta", "0.22.12-beta", "0.22.12-beta.2", "0.22.12-beta.11",
      "0.22.12-rc.1",  "0.22.12",      "0.22.13-rc.1",  "0.22.13",        "0.23.0",
      "1.0.0",         "10.0.0",
  };
  // Compares neighbours only, in both directions, so a new entry must go in at its rank.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = read_semantic_version(ascending[i]);
    auto higher = read_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(compare_precedence(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_precedence(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemanticVersion, BuildMetadataDoesNotCount) {
  auto plain = read_semantic_version("1.2.3-rc.1");
  auto with_build = read_semantic_version("1.2.3-rc.1+build.9");
  ASSERT_TRUE(plain && with_build);
  EXPECT_TRUE(compare_precedence(*plain, *with_build) == 0);
}

}  // namespace
}  // namespace qvl
