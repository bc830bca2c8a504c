/*
 * Checks the three steps that turn a downloaded body into UTF-8 text: taking the charset from a
 * Content-Type value, finding the encoding for that label, and decoding the bytes. A label that is
 * not known gives a null encoding, so a caller has to choose a fallback before decoding, which
 * needs a real one. Decoding itself returns text for every input, with replacement characters
 * where bytes make no sense. The tests are tables of independent cases and share no state.
 */
#include <gtest/gtest.h>

#include "feed/encoding.h"

namespace qvl {
namespace {

// Turns the null result for an unknown label into the text "(none)", so that hits and misses can
// stand in one table.
std::string_view name_for(std::string_view label) {
  const Encoding* encoding = encoding_for_label(label);
  return encoding ? encoding->name : "(none)";
}

// Many labels lead to one encoding, and the name that comes back is that of the encoding, not the
// label: ISO-8859-1 and us-ascii both give windows-1252, as web browsers treat them. Case and
// surrounding ASCII whitespace are ignored, but the spelling is otherwise exact, so latin1 is
// known and latin-1 is not.
TEST(EncodingLabels, LookUp) {
  struct Case {
    const char* label;
    const char* expected;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \t\n\f\rLatin1 \r\n", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"koi8-ru", "KOI8-U"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"logical", "ISO-8859-8-I"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"ms932", "Shift_JIS"},
      {"windows-949", "EUC-KR"},
      {"big5-hkscs", "Big5"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"utf-7", "(none)"},
      {"latin-1", "(none)"},
      {"utf-8\v", "(none)"},  // vertical tab is not ASCII whitespace here
      {"", "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_for(c.label), c.expected) << c.label;
  }
}

// Returns the charset as written, without checking that it is a known label. The whole value has
// to be well formed: a broken parameter after a good charset discards that charset too, while a
// lone semicolon at the end is accepted. With two charsets the first one counts.
TEST(ContentTypeCharset, Parsing) {
  struct Case {
    const char* content_type;
    // nullopt stands for a missing charset as well as for a value that can't be parsed; callers
    // can't tell the two apart.
    std::optional<std::string> expected;
  };
  // A quoted value loses its quotes and its backslash escapes, so a\"b inside quotes comes out as
  // a"b. Control characters and bytes outside ASCII are refused.
  const Case cases[] = {
      {"application/rss+xml; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/xml;charset=\"utf-16\"", "utf-16"},
      {"text/xml; CharSet=koi8-r", "koi8-r"},
      {"text/xml;\tcharset=latin1", "latin1"},
      {"text/xml; a=b; charset=first; charset=second", "first"},
      {"text/xml; charset=\"a\\\"b\"", "a\"b"},
      {"text/xml; charset=utf-8;", "utf-8"},
      {"text/xml", std::nullopt},
      {"text/xml; charset=", std::nullopt},
      {"text/xml; charset=utf-8; broken", std::nullopt},
      {"text/xml; charset=\"unterminated", std::nullopt},
      {"textxml; charset=latin1", std::nullopt},
      {"text/xml charset=latin1", std::nullopt},
      {"text/xml; charset=latin1\x7F", std::nullopt},
      {"text/xml; charset=\xC3\xA9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(charset_of_content_type(c.content_type), c.expected) << c.content_type;
  }
}

// Fixes how many replacement characters, written EF BF BD in UTF-8, malformed input gives. A
// sequence cut off after three good bytes gives one, while the three bytes of a surrogate give
// three, because the first is already wrong with the second. The valid character that follows a
// broken sequence has to survive.
TEST(DecodeText, MalformedInputAndEncodingQuirks) {
  struct Case {
    const char* what;
    const char* label;
    // A std::string and not a char pointer, because UTF-16 input holds NUL bytes; those cases pass
    // their length. Some literals are split in two, as a letter like A right after a hex escape
    // would be read as part of it.
    std::string bytes;
    std::string expected;
  };
  // In the single-byte encodings an unmapped byte is handled by its range: between 80 and 9F it is
  // kept as the control character of the same number, elsewhere it is replaced. That is why
  // windows-1253 treats 81 and AA differently.
  const Case cases[] = {
      {"utf-8 plain", "utf-8", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"utf-8 cut-off sequence, then ASCII", "utf-8", "\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"utf-8 overlong", "utf-8", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-8 surrogate", "utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-8 cut at the end", "utf-8", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"utf-8 past U+10FFFF", "utf-8", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-16le pair", "utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"utf-16le lone lead, then A", "utf-16le", std::string("\x3D\xD8" "A\x00", 4), "\xEF\xBF\xBD" "A"},
      {"utf-16be lone trail", "utf-16be", std::string("\xDE\x00\x00" "B", 4), "\xEF\xBF\xBD" "B"},
      {"utf-16le odd last byte", "utf-16le", std::string("A\x00" "B", 3), "A\xEF\xBF\xBD"},
      {"windows-1252 high half", "latin1", "\x80\x81\x9F\xE9\xFF", "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9\xC3\xBF"},
      {"windows-1253 unmapped outside C1", "windows-1253", "\xAA", "\xEF\xBF\xBD"},
      {"windows-1253 unmapped in C1", "windows-1253", "\x81", "\xC2\x81"},
      {"iso-8859-3 unmapped", "iso-8859-3", "\xA5", "\xEF\xBF\xBD"},
      {"iso-8859-2 C1 kept", "latin2", "\x80\xA1", "\xC2\x80\xC4\x84"},
      {"koi8-u", "koi8-u", "\xAE\xBE\xC1", "\xD1\x9E\xD0\x8E\xD0\xB0"},
      {"x-mac-cyrillic euro", "x-mac-cyrillic", "\xFF\x80", "\xE2\x82\xAC\xD0\x90"},
      {"shift_jis", "shift_jis", "\x82\xA0\x87\x40", "\xE3\x81\x82\xE2\x91\xA0"},
      {"shift_jis cut at the end", "sjis", "a\x82", "a\xEF\xBF\xBD"},
      {"euc-kr (unified hangul)", "euc-kr", "\x81\x41", "\xEA\xB0\x82"},
      {"euc-jp", "euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"iso-2022-jp", "iso-2022-jp", "\x1B$B\x24\x22\x1B(Bz", "\xE3\x81\x82z"},
      {"big5", "big5", "\xA4\x40", "\xE4\xB8\x80"},
      {"gb18030 four bytes", "gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"gbk lone 0x80 is the euro", "gbk", "\x80" "a", "\xE2\x82\xAC" "a"},
      {"gbk invalid byte", "gbk", "\xFF" "a", "\xEF\xBF\xBD" "a"},
      {"replacement", "iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"replacement of nothing", "iso-2022-kr", "", ""},
      {"x-user-defined", "x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& c : cases) {
    const Encoding* encoding = encoding_for_label(c.label);
    // Stops the test when a label in the table is unknown, since the next line dereferences the
    // pointer.
    ASSERT_NE(encoding, nullptr) << c.what;
    EXPECT_EQ(decode_text(c.bytes, *encoding), c.expected) << c.what;
  }
}

// A byte order mark at the start decides the encoding, even against the label that the caller
// passed, and is not part of the result. The label only counts when no full mark is there: the two
// bytes EF BB alone are decoded as two latin1 characters.
TEST(DecodeText, ByteOrderMarkOverridesAndIsRemoved) {
  struct Case {
    const char* what;
    const char* fallback_label;
    std::string bytes;
    std::string expected;
  };
  // Only one mark is taken off. A second one directly behind it is ordinary content and comes out
  // unchanged.
  const Case cases[] = {
      {"utf-8 mark over utf-16", "utf-16le", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
      {"utf-16le mark over latin1", "latin1", std::string("\xFF\xFEh\x00\xE9\x00", 6), "h\xC3\xA9"},
      {"utf-16be mark over utf-8", "utf-8", std::string("\xFE\xFF\x00h\x00\xE9", 6), "h\xC3\xA9"},
      {"mark alone", "latin1", "\xEF\xBB\xBF", ""},
      {"only the first mark goes", "utf-8", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"no mark: the fallback holds", "latin1", "\xEF\xBB", "\xC3\xAF\xC2\xBB"},
  };
  for (const auto& c : cases) {
    // The lookup is dereferenced unchecked, so each fallback label in the table has to be a known
    // one.
    EXPECT_EQ(decode_text(c.bytes, *encoding_for_label(c.fallback_label)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qvl
