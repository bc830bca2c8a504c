/*
 * Checks the UTF-8 helpers against fixed byte strings. One table drives validation, measuring and
 * lossy decoding together, so their answers for the same text have to agree; another covers
 * encoding at the edges of each sequence length. The last shows that display_path counts bad bytes
 * differently from decode_lossy.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace qvl::utf8 {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string replaced(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kFffd;
  return out;
}

// Each text with the length of its valid prefix and its lossy decoding: one
// U+FFFD per maximal ill-formed subpart, the byte that broke a sequence read
// again on its own.
TEST(Utf8, ChecksMeasuresAndDecodesAsTheWhatwgDecoder) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t valid_prefix;
    std::string decoded;
  };
  // In "\xC0\xAF" the first byte can start no sequence, so it is replaced and \xAF is read again,
  // giving two. Some literals are split, as in "\x98" "A", because a hex escape would otherwise
  // swallow the hex digit that follows.
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"ASCII", "plain text", 10, "plain text"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"a stray continuation byte", "a\x80z", 1, std::string("a") + kFffd + "z"},
      {"an overlong two-byte form", "\xC0\xAF", 0, replaced(2)},
      {"an overlong three-byte form", "\xE0\x80\xAF", 0, replaced(3)},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 0, replaced(4)},
      {"a surrogate", "ok\xED\xA0\x80", 2, "ok" + replaced(3)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, replaced(4)},
      {"a lead byte that starts nothing", "\xF5\xFE\xFF", 0, replaced(3)},
      {"cut off at the end", "x\xE2\x82", 1, std::string("x") + kFffd},
      {"cut off before ASCII", "\xF0\x9F\x98" "A", 0, std::string(kFffd) + "A"},
      {"cut off before a valid sequence", "\xF0\x9D\x84\xE2\x82\xAC", 0, std::string(kFffd) + "\xE2\x82\xAC"},
      {"Unicode's mixed example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", 1,
       "a" + replaced(3) + "b" + kFffd + "c" + replaced(2) + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_invalid_offset(c.text), c.valid_prefix);
    EXPECT_EQ(is_valid(c.text), c.valid_prefix == c.text.size());
    EXPECT_EQ(decode_lossy(c.text), c.decoded);
    // For a fully valid text the prefix ends at the end of the text, and the length there must be
    // 0 too.
    EXPECT_EQ(sequence_length(c.text, c.valid_prefix), 0u) << "nothing valid starts where the valid prefix ends";
  }
}

TEST(Utf8, AppendsEachScalarValueInItsShortestForm) {
  struct Case {
    char32_t code_point;
    std::string encoded;
  };
  // The NUL case needs the counted constructor: built from the literal "\0", the string would be
  // empty.
  const Case cases[] = {{U'\0', std::string(1, '\0')}, {U'\x7F', "\x7F"},           {U'\x80', "\xC2\x80"},
                        {U'\u07FF', "\xDF\xBF"},       {U'\u0800', "\xE0\xA0\x80"}, {U'\uFFFD', kFffd},
                        {U'\U00010000', "\xF0\x90\x80\x80"}, {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    // The leading "<" shows that append adds to the string and keeps what is there.
    std::string out = "<";
    append(out, c.code_point);
    EXPECT_EQ(out, "<" + c.encoded) << static_cast<unsigned>(c.code_point);
  }
}

// Paths are shown with each byte that is not part of valid UTF-8 replaced on
// its own, unlike the decoder above, which replaces each maximal subpart once.
TEST(Utf8, PathsShowEachBadByteAsOneReplacementCharacter) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // The bytes E2 82 are one cut-off sequence, a single replacement in decode_lossy, but two here.
  const Case cases[] = {
      {"/games/\xC3\xA9" "dition", "/games/\xC3\xA9" "dition"},
      {"/a\xE2\x82/b", "/a" + replaced(2) + "/b"},
      {"/\xF0\x9D\x84", "/" + replaced(3)},
      {"/\xED\xA0\x80", "/" + replaced(3)},
      {"\xFF", replaced(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.raw), c.shown);
}

}  // namespace
}  // namespace qvl::utf8
