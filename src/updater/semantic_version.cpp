/*
 * Reads a version text into its numbers, pre-release identifiers and build metadata, and ranks two
 * versions read that way. Reading cuts the text from its end towards its front: first the build
 * metadata, then the pre-release, then the dotted core, each part being checked by a helper that
 * returns its error as text. Ranking relies on the checks made in reading, above all on numeric
 * pre-release identifiers having no leading zeros, so a SemanticVersion filled in by other means
 * has to keep that rule.
 */
#include "updater/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace qvl {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part, so
// callers can refuse a misplaced dot. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

Result<std::uint64_t> read_number(std::string_view part, const char* which) {
  std::string name(which);
  if (!is_digits(part)) return fail(name + " version is not a number");
  if (part.size() > 1 && part[0] == '0') return fail(name + " version has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only digits get this far, so what fails here is a number above 64 bits, from
  // 18446744073709551616 on.
  if (ec != std::errc() || end != part.data() + part.size()) return fail(name + " version is too large");
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// without leading zeros.
Result<std::vector<std::string>> read_identifiers(std::string_view text, bool prerelease) {
  std::vector<std::string> identifiers;
  const char* what = prerelease ? "pre-release" : "build metadata";
  for (auto identifier : split_dots(text)) {
    if (identifier.empty()) return fail(std::string("empty identifier in the ") + what);
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return fail(std::string("unexpected character in the ") + what);
    }
    // Refuses "rc.01" but lets "0" and "01a" through; build metadata may hold "001", as it is
    // never compared as a number.
    if (prerelease && is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return fail("numeric pre-release identifier with a leading zero");
    }
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  // Numbers are compared as text, so their length is unlimited and nothing overflows: 9 is below
  // 10 by length, 10 below 11 by its characters.
  if (a_number && b_number) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemanticVersion> read_semantic_version(std::string_view text) {
  // The plus is sought before the dash because build metadata may itself contain dashes:
  // "1.2.3+a-b" has no pre-release.
  auto plus = text.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  std::string_view rest = text.substr(0, plus);
  auto dash = rest.find('-');
  std::string_view prerelease = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
  std::string_view core = rest.substr(0, dash);

  auto numbers = split_dots(core);
  if (numbers.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  SemanticVersion version;
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto number = read_number(numbers[i], names[i]);
    if (!number) return std::move(number).take_error();
    *fields[i] = *number;
  }
  // Asks for the separator, not for text after it, so that "1.2.3-" fails on an empty identifier
  // instead of passing as a release.
  if (dash != std::string_view::npos) {
    auto identifiers = read_identifiers(prerelease, true);
    if (!identifiers) return std::move(identifiers).take_error();
    version.prerelease = std::move(*identifiers);
  }
  if (plus != std::string_view::npos) {
    if (auto identifiers = read_identifiers(build, false); !identifiers) return std::move(identifiers).take_error();
    version.build = build;
  }
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() <=> b.prerelease.empty();  // a release ranks above its pre-releases
  }
  std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  }
  // With all shared identifiers equal, the shorter list comes first: "rc" before "rc.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace qvl
