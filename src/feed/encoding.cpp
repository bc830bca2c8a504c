/*
 * Turns bytes in any encoding of the WHATWG Encoding Standard into UTF-8 and finds the charset
 * named by a Content-Type header. A charset text goes through encoding_for_label to a static
 * Encoding, which decode_text uses unless a byte order mark in the data decides otherwise. UTF-8,
 * UTF-16 and x-user-defined are decoded without iconv; single-byte encodings use a 128-entry table
 * built once through iconv, and multi-byte ones stream through iconv. Malformed input does not
 * make decoding fail but yields U+FFFD. The cached tables are the only mutable shared state and
 * have their own mutex.
 */
#include "feed/encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "common/utf8.h"

namespace qvl {

namespace {

using Kind = DecoderKind;

// The standard's index for these two differs from glibc's at a few bytes.
constexpr ByteOverride kKoi8UOverrides[] = {{0xAE, U'\u045E'}, {0xBE, U'\u040E'}};
constexpr ByteOverride kMacCyrillicOverrides[] = {{0xFF, U'\u20AC'}};
// The gb18030 decoder of the standard reads a lone 0x80 as the euro sign.
constexpr ByteOverride kGb18030Overrides[] = {{0x80, U'\u20AC'}};

// Every encoding of the standard. Order is irrelevant; labels refer to these.
const Encoding kUtf8{"UTF-8", Kind::kUtf8, nullptr};
// The third value is the converter name given to iconv, which may differ from the standard's name
// in the first. It is null for the kinds that are decoded without iconv.
const Encoding kIbm866{"IBM866", Kind::kSingleByte, "CP866"};
const Encoding kIso8859_2{"ISO-8859-2", Kind::kSingleByte, "ISO-8859-2"};
const Encoding kIso8859_3{"ISO-8859-3", Kind::kSingleByte, "ISO-8859-3"};
const Encoding kIso8859_4{"ISO-8859-4", Kind::kSingleByte, "ISO-8859-4"};
const Encoding kIso8859_5{"ISO-8859-5", Kind::kSingleByte, "ISO-8859-5"};
const Encoding kIso8859_6{"ISO-8859-6", Kind::kSingleByte, "ISO-8859-6"};
const Encoding kIso8859_7{"ISO-8859-7", Kind::kSingleByte, "ISO-8859-7"};
const Encoding kIso8859_8{"ISO-8859-8", Kind::kSingleByte, "ISO-8859-8"};
// Shares its converter with ISO-8859-8, as both map bytes alike and differ only in text direction
// (logical against visual order). It needs its own entry to keep its own name.
const Encoding kIso8859_8I{"ISO-8859-8-I", Kind::kSingleByte, "ISO-8859-8"};
const Encoding kIso8859_10{"ISO-8859-10", Kind::kSingleByte, "ISO-8859-10"};
const Encoding kIso8859_13{"ISO-8859-13", Kind::kSingleByte, "ISO-8859-13"};
const Encoding kIso8859_14{"ISO-8859-14", Kind::kSingleByte, "ISO-8859-14"};
const Encoding kIso8859_15{"ISO-8859-15", Kind::kSingleByte, "ISO-8859-15"};
const Encoding kIso8859_16{"ISO-8859-16", Kind::kSingleByte, "ISO-8859-16"};
const Encoding kKoi8R{"KOI8-R", Kind::kSingleByte, "KOI8-R"};
const Encoding kKoi8U{"KOI8-U", Kind::kSingleByte, "KOI8-U", false, kKoi8UOverrides, std::size(kKoi8UOverrides)};
const Encoding kMacintosh{"macintosh", Kind::kSingleByte, "MACINTOSH"};
// The trailing true lets bytes 0x80 to 0x9F that have no character decode to the control code of
// the same value: 0x81 in windows-1252 becomes U+0081 rather than U+FFFD.
const Encoding kWindows874{"windows-874", Kind::kSingleByte, "CP874", true};
const Encoding kWindows1250{"windows-1250", Kind::kSingleByte, "CP1250", true};
const Encoding kWindows1251{"windows-1251", Kind::kSingleByte, "CP1251", true};
const Encoding kWindows1252{"windows-1252", Kind::kSingleByte, "CP1252", true};
const Encoding kWindows1253{"windows-1253", Kind::kSingleByte, "CP1253", true};
const Encoding kWindows1254{"windows-1254", Kind::kSingleByte, "CP1254", true};
const Encoding kWindows1255{"windows-1255", Kind::kSingleByte, "CP1255", true};
const Encoding kWindows1256{"windows-1256", Kind::kSingleByte, "CP1256", true};
const Encoding kWindows1257{"windows-1257", Kind::kSingleByte, "CP1257", true};
const Encoding kWindows1258{"windows-1258", Kind::kSingleByte, "CP1258", true};
const Encoding kMacCyrillic{"x-mac-cyrillic", Kind::kSingleByte, "MAC-CYRILLIC", false, kMacCyrillicOverrides,
                            std::size(kMacCyrillicOverrides)};
// The standard decodes GBK with the gb18030 decoder.
const Encoding kGbk{"GBK", Kind::kMultiByte, "GB18030", false, kGb18030Overrides, std::size(kGb18030Overrides)};
const Encoding kGb18030{"gb18030", Kind::kMultiByte, "GB18030", false, kGb18030Overrides,
                        std::size(kGb18030Overrides)};
// The standard's Big5 includes the Hong Kong extensions, hence the HKSCS converter.
const Encoding kBig5{"Big5", Kind::kMultiByte, "BIG5-HKSCS"};
const Encoding kEucJp{"EUC-JP", Kind::kMultiByte, "EUC-JP"};
// Escape sequences switch character sets in this encoding, so its bytes must pass through one
// iconv descriptor from start to end.
const Encoding kIso2022Jp{"ISO-2022-JP", Kind::kMultiByte, "ISO-2022-JP"};
const Encoding kShiftJis{"Shift_JIS", Kind::kMultiByte, "CP932"};  // Windows' superset, as the standard has it
const Encoding kEucKr{"EUC-KR", Kind::kMultiByte, "CP949"};        // likewise Unified Hangul
// Stands for encodings the standard refuses to decode, such as ISO-2022-KR; see the kReplacement
// case in decode_without_bom.
const Encoding kReplacement{"replacement", Kind::kReplacement, nullptr};
const Encoding kUtf16Be{"UTF-16BE", Kind::kUtf16Be, nullptr};
const Encoding kUtf16Le{"UTF-16LE", Kind::kUtf16Le, nullptr};
const Encoding kUserDefined{"x-user-defined", Kind::kUserDefined, nullptr};

// One spelling of an encoding's name. Many labels may point to the same Encoding, and the pointers
// stay valid because those objects are static.
struct Label {
  std::string_view label;
  const Encoding* encoding;
};

// The standard's label table, complete.
const Label kLabels[] = {
    {"unicode-1-1-utf-8", &kUtf8}, {"unicode11utf8", &kUtf8}, {"unicode20utf8", &kUtf8}, {"utf-8", &kUtf8},
    {"utf8", &kUtf8}, {"x-unicode20utf8", &kUtf8},
    {"866", &kIbm866}, {"cp866", &kIbm866}, {"csibm866", &kIbm866}, {"ibm866", &kIbm866},
    {"csisolatin2", &kIso8859_2}, {"iso-8859-2", &kIso8859_2}, {"iso-ir-101", &kIso8859_2},
    {"iso8859-2", &kIso8859_2}, {"iso88592", &kIso8859_2}, {"iso_8859-2", &kIso8859_2},
    {"iso_8859-2:1987", &kIso8859_2}, {"l2", &kIso8859_2}, {"latin2", &kIso8859_2},
    {"csisolatin3", &kIso8859_3}, {"iso-8859-3", &kIso8859_3}, {"iso-ir-109", &kIso8859_3},
    {"iso8859-3", &kIso8859_3}, {"iso88593", &kIso8859_3}, {"iso_8859-3", &kIso8859_3},
    {"iso_8859-3:1988", &kIso8859_3}, {"l3", &kIso8859_3}, {"latin3", &kIso8859_3},
    {"csisolatin4", &kIso8859_4}, {"iso-8859-4", &kIso8859_4}, {"iso-ir-110", &kIso8859_4},
    {"iso8859-4", &kIso8859_4}, {"iso88594", &kIso8859_4}, {"iso_8859-4", &kIso8859_4},
    {"iso_8859-4:1988", &kIso8859_4}, {"l4", &kIso8859_4}, {"latin4", &kIso8859_4},
    {"csisolatincyrillic", &kIso8859_5}, {"cyrillic", &kIso8859_5}, {"iso-8859-5", &kIso8859_5},
    {"iso-ir-144", &kIso8859_5}, {"iso8859-5", &kIso8859_5}, {"iso88595", &kIso8859_5},
    {"iso_8859-5", &kIso8859_5}, {"iso_8859-5:1988", &kIso8859_5},
    {"arabic", &kIso8859_6}, {"asmo-708", &kIso8859_6}, {"csiso88596e", &kIso8859_6},
    {"csiso88596i", &kIso8859_6}, {"csisolatinarabic", &kIso8859_6}, {"ecma-114", &kIso8859_6},
    {"iso-8859-6", &kIso8859_6}, {"iso-8859-6-e", &kIso8859_6}, {"iso-8859-6-i", &kIso8859_6},
    {"iso-ir-127", &kIso8859_6}, {"iso8859-6", &kIso8859_6}, {"iso88596", &kIso8859_6},
    {"iso_8859-6", &kIso8859_6}, {"iso_8859-6:1987", &kIso8859_6},
    {"csisolatingreek", &kIso8859_7}, {"ecma-118", &kIso8859_7}, {"elot_928", &kIso8859_7},
    {"greek", &kIso8859_7}, {"greek8", &kIso8859_7}, {"iso-8859-7", &kIso8859_7}, {"iso-ir-126", &kIso8859_7},
    {"iso8859-7", &kIso8859_7}, {"iso88597", &kIso8859_7}, {"iso_8859-7", &kIso8859_7},
    {"iso_8859-7:1987", &kIso8859_7}, {"sun_eu_greek", &kIso8859_7},
    {"csiso88598e", &kIso8859_8}, {"csisolatinhebrew", &kIso8859_8}, {"hebrew", &kIso8859_8},
    {"iso-8859-8", &kIso8859_8}, {"iso-8859-8-e", &kIso8859_8}, {"iso-ir-138", &kIso8859_8},
    {"iso8859-8", &kIso8859_8}, {"iso88598", &kIso8859_8}, {"iso_8859-8", &kIso8859_8},
    {"iso_8859-8:1988", &kIso8859_8}, {"visual", &kIso8859_8},
    {"csiso88598i", &kIso8859_8I}, {"iso-8859-8-i", &kIso8859_8I}, {"logical", &kIso8859_8I},
    {"csisolatin6", &kIso8859_10}, {"iso-8859-10", &kIso8859_10}, {"iso-ir-157", &kIso8859_10},
    {"iso8859-10", &kIso8859_10}, {"iso885910", &kIso8859_10}, {"l6", &kIso8859_10}, {"latin6", &kIso8859_10},
    {"iso-8859-13", &kIso8859_13}, {"iso8859-13", &kIso8859_13}, {"iso885913", &kIso8859_13},
    {"iso-8859-14", &kIso8859_14}, {"iso8859-14", &kIso8859_14}, {"iso885914", &kIso8859_14},
    {"csisolatin9", &kIso8859_15}, {"iso-8859-15", &kIso8859_15}, {"iso8859-15", &kIso8859_15},
    {"iso885915", &kIso8859_15}, {"iso_8859-15", &kIso8859_15}, {"l9", &kIso8859_15},
    {"iso-8859-16", &kIso8859_16},
    {"cskoi8r", &kKoi8R}, {"koi", &kKoi8R}, {"koi8", &kKoi8R}, {"koi8-r", &kKoi8R}, {"koi8_r", &kKoi8R},
    {"koi8-ru", &kKoi8U}, {"koi8-u", &kKoi8U},
    {"csmacintosh", &kMacintosh}, {"mac", &kMacintosh}, {"macintosh", &kMacintosh}, {"x-mac-roman", &kMacintosh},
    {"dos-874", &kWindows874}, {"iso-8859-11", &kWindows874}, {"iso8859-11", &kWindows874},
    {"iso885911", &kWindows874}, {"tis-620", &kWindows874}, {"windows-874", &kWindows874},
    {"cp1250", &kWindows1250}, {"windows-1250", &kWindows1250}, {"x-cp1250", &kWindows1250},
    {"cp1251", &kWindows1251}, {"windows-1251", &kWindows1251}, {"x-cp1251", &kWindows1251},
    {"ansi_x3.4-1968", &kWindows1252}, {"ascii", &kWindows1252}, {"cp1252", &kWindows1252},
    {"cp819", &kWindows1252}, {"csisolatin1", &kWindows1252}, {"ibm819", &kWindows1252},
    {"iso-8859-1", &kWindows1252}, {"iso-ir-100", &kWindows1252}, {"iso8859-1", &kWindows1252},
    {"iso88591", &kWindows1252}, {"iso_8859-1", &kWindows1252}, {"iso_8859-1:1987", &kWindows1252},
    {"l1", &kWindows1252}, {"latin1", &kWindows1252}, {"us-ascii", &kWindows1252},
    {"windows-1252", &kWindows1252}, {"x-cp1252", &kWindows1252},
    {"cp1253", &kWindows1253}, {"windows-1253", &kWindows1253}, {"x-cp1253", &kWindows1253},
    {"cp1254", &kWindows1254}, {"csisolatin5", &kWindows1254}, {"iso-8859-9", &kWindows1254},
    {"iso-ir-148", &kWindows1254}, {"iso8859-9", &kWindows1254}, {"iso88599", &kWindows1254},
    {"iso_8859-9", &kWindows1254}, {"iso_8859-9:1989", &kWindows1254}, {"l5", &kWindows1254},
    {"latin5", &kWindows1254}, {"windows-1254", &kWindows1254}, {"x-cp1254", &kWindows1254},
    {"cp1255", &kWindows1255}, {"windows-1255", &kWindows1255}, {"x-cp1255", &kWindows1255},
    {"cp1256", &kWindows1256}, {"windows-1256", &kWindows1256}, {"x-cp1256", &kWindows1256},
    {"cp1257", &kWindows1257}, {"windows-1257", &kWindows1257}, {"x-cp1257", &kWindows1257},
    {"cp1258", &kWindows1258}, {"windows-1258", &kWindows1258}, {"x-cp1258", &kWindows1258},
    {"x-mac-cyrillic", &kMacCyrillic}, {"x-mac-ukrainian", &kMacCyrillic},
    {"chinese", &kGbk}, {"csgb2312", &kGbk}, {"csiso58gb231280", &kGbk}, {"gb2312", &kGbk}, {"gb_2312", &kGbk},
    {"gb_2312-80", &kGbk}, {"gbk", &kGbk}, {"iso-ir-58", &kGbk}, {"x-gbk", &kGbk},
    {"gb18030", &kGb18030},
    {"big5", &kBig5}, {"big5-hkscs", &kBig5}, {"cn-big5", &kBig5}, {"csbig5", &kBig5}, {"x-x-big5", &kBig5},
    {"cseucpkdfmtjapanese", &kEucJp}, {"euc-jp", &kEucJp}, {"x-euc-jp", &kEucJp},
    {"csiso2022jp", &kIso2022Jp}, {"iso-2022-jp", &kIso2022Jp},
    {"csshiftjis", &kShiftJis}, {"ms932", &kShiftJis}, {"ms_kanji", &kShiftJis}, {"shift-jis", &kShiftJis},
    {"shift_jis", &kShiftJis}, {"sjis", &kShiftJis}, {"windows-31j", &kShiftJis}, {"x-sjis", &kShiftJis},
    {"cseuckr", &kEucKr}, {"csksc56011987", &kEucKr}, {"euc-kr", &kEucKr}, {"iso-ir-149", &kEucKr},
    {"korean", &kEucKr}, {"ks_c_5601-1987", &kEucKr}, {"ks_c_5601-1989", &kEucKr}, {"ksc5601", &kEucKr},
    {"ksc_5601", &kEucKr}, {"windows-949", &kEucKr},
    {"csiso2022kr", &kReplacement}, {"hz-gb-2312", &kReplacement}, {"iso-2022-cn", &kReplacement},
    {"iso-2022-cn-ext", &kReplacement}, {"iso-2022-kr", &kReplacement}, {"replacement", &kReplacement},
    {"unicodefffe", &kUtf16Be}, {"utf-16be", &kUtf16Be},
    {"csunicode", &kUtf16Le}, {"iso-10646-ucs-2", &kUtf16Le}, {"ucs-2", &kUtf16Le}, {"unicode", &kUtf16Le},
    {"unicodefeff", &kUtf16Le}, {"utf-16", &kUtf16Le}, {"utf-16le", &kUtf16Le},
    {"x-user-defined", &kUserDefined},
};

// The replacement character is kept in two forms: a code point for the tables and utf8::append,
// and ready UTF-8 bytes for appending directly.
constexpr char32_t kReplacementChar = U'\uFFFD';
constexpr std::string_view kReplacementUtf8 = utf8::kReplacementCharacter;

// Exactly the five characters the standard calls ASCII whitespace. Unlike isspace this leaves out
// the vertical tab and does not depend on the locale.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The standard's UTF-16 decoder: unpaired surrogates and an odd last byte
// each become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // A high surrogate waiting for its partner; it survives from one loop pass to the next.
  std::optional<char16_t> lead_surrogate;
  std::size_t i = 0;
  // Testing i + 1 keeps the second byte in range. With 3 bytes the loop runs once and leaves i at
  // 2, which the check after the loop sees as an odd last byte.
  for (; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]), second = static_cast<unsigned char>(bytes[i + 1]);
    // The bytes 20 AC in big-endian order, or AC 20 in little-endian order, both give 0x20AC.
    auto unit = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    if (lead_surrogate) {
      char16_t lead = *lead_surrogate;
      // Cleared before the partner is examined, so a lead that found no partner cannot be joined
      // to some later unit.
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits. For D83D DE00 the lead gives 0x3D << 10 = 0xF400 and the
        // trail 0x200, so the sum with 0x10000 is U+1F600.
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += kReplacementUtf8;  // and `unit` is read on its own below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no lead before it.
      out += kReplacementUtf8;
    } else {
      utf8::append(out, unit);
    }
  }
  // Input that ends with both a waiting lead and an odd byte still gets a single U+FFFD, since the
  // end of input is one error.
  if (lead_surrogate || i < bytes.size()) out += kReplacementUtf8;
  return out;
}

// Lets unique_ptr own the descriptor; this relies on iconv_t being a plain pointer, as it is in
// glibc.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_decoder(const char* from, const char* to = "UTF-8") {
  iconv_t cd = iconv_open(to, from);
  // iconv_open signals failure with -1, not null. Mapping that to null lets callers simply test
  // the handle, and keeps the closer from being run on an invalid descriptor.
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(cd);
}

// The code point the standard gives a byte that glibc rejects, if any.
std::optional<char32_t> override_of(const Encoding& encoding, unsigned char byte) {
  // The lists hold one or two entries, so a linear scan is enough.
  for (std::size_t k = 0; k < encoding.override_count; ++k) {
    if (encoding.overrides[k].byte == byte) return encoding.overrides[k].code_point;
  }
  return std::nullopt;
}

// Converts `bytes` with iconv; a byte that starts an invalid sequence becomes
// U+FFFD (or its override) and decoding resumes at the next byte; a cut-off
// sequence at the end becomes one U+FFFD.
std::string decode_with_iconv(std::string_view bytes, const Encoding& encoding) {
  IconvHandle decoder = open_decoder(encoding.iconv_name);
  std::string out;
  if (!decoder) {  // this system lacks the converter: keep what is plainly ASCII
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        out += kReplacementUtf8;
      }
    }
    return out;
  }
  auto cd = static_cast<iconv_t>(decoder.get());
  char* in = const_cast<char*>(bytes.data());  // iconv does not write through it
  std::size_t in_left = bytes.size();
  // Output leaves in pieces of this size, so its total length need not be known beforehand. A full
  // chunk shows up as E2BIG and only means another round.
  std::array<char, 4096> chunk;
  while (in_left > 0) {
    char* put = chunk.data();
    std::size_t room = chunk.size();
    // iconv advances in and put and lowers in_left and room itself, so the next round continues
    // where this one stopped.
    std::size_t result = iconv(cd, &in, &in_left, &put, &room);
    // errno is saved at once, because the append that follows may allocate and change it.
    int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    // Done before the error is looked at: whatever was converted ahead of a bad byte is already in
    // the chunk and would otherwise be lost.
    out.append(chunk.data(), put);
    if (error == 0 || error == E2BIG) continue;
    if (error != EILSEQ) {  // EINVAL: a sequence cut off at the end
      out += kReplacementUtf8;
      break;
    }
    // For gb18030 bytes 41 80 42, iconv converts "A" and stops at 0x80; the override supplies
    // U+20AC and the next round converts "B". A 0xFF in the same place has no override and becomes
    // U+FFFD.
    utf8::append(out, override_of(encoding, static_cast<unsigned char>(*in)).value_or(kReplacementChar));
    // On EILSEQ iconv leaves in at the start of the bad sequence. Without this step the same byte
    // would fail forever; pointer and count must move together.
    ++in, --in_left;
  }
  char* put = chunk.data();  // the shift state's closing bytes, if any
  std::size_t room = chunk.size();
  // A null input asks the converter to finish. One that holds a character back hands it over here,
  // so leaving the call out could cut the end of the text.
  iconv(cd, nullptr, nullptr, &put, &room);
  out.append(chunk.data(), put);
  return out;
}

using HighHalfTable = std::array<char32_t, 128>;

// What glibc says each byte 0x80..0xFF means, adjusted to the standard.
HighHalfTable build_high_half_table(const Encoding& encoding) {
  HighHalfTable table;
  // The starting value covers both bytes without a mapping and a system that lacks the converter.
  table.fill(kReplacementChar);
  // UTF-32LE spends four bytes on every code point and writes no byte order mark, so the room left
  // over tells how many code points came out.
  IconvHandle decoder = open_decoder(encoding.iconv_name, "UTF-32LE");
  for (unsigned byte = 0x80; byte <= 0xFF && decoder; ++byte) {
    auto cd = static_cast<iconv_t>(decoder.get());
    // Puts the descriptor back into its initial state, so that no byte's result depends on the
    // byte tried before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in_byte = static_cast<char>(byte);
    char* in = &in_byte;
    std::size_t in_left = 1;
    std::array<unsigned char, 8> utf32{};
    char* put = reinterpret_cast<char*>(utf32.data());
    std::size_t room = utf32.size();
    std::size_t result = iconv(cd, &in, &in_left, &put, &room);
    // Exactly one code point is a mapping; glibc's "irreversible" count
    // marks a substitute rather than a real one.
    if (result == 0 && room == utf32.size() - 4) {
      // Assembles the little-endian bytes: AC 20 00 00 gives 0x20AC. The cast keeps the top byte's
      // shift out of signed int.
      table[byte - 0x80] = utf32[0] | (utf32[1] << 8) | (utf32[2] << 16) | (static_cast<char32_t>(utf32[3]) << 24);
    } else if (encoding.unmapped_c1_is_control && byte <= 0x9F) {
      table[byte - 0x80] = byte;
    }
  }
  // A separate pass, run last, so that overrides win over the converter's answer and also apply
  // when there is no converter. For KOI8-U, byte 0xAE puts U+045E at index 0x2E.
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
    if (auto code_point = override_of(encoding, static_cast<unsigned char>(byte))) table[byte - 0x80] = *code_point;
  }
  return table;
}

// Builds an encoding's table on first use and returns the cached one afterwards. The key is the
// object's address, so this must be given the static Encoding objects, not temporary copies. The
// lock is held while building, so a second caller waits instead of building the table again.
const HighHalfTable& high_half_table(const Encoding& encoding) {
  static std::mutex tables_mutex;
  static std::map<const Encoding*, HighHalfTable> tables;
  std::lock_guard lock(tables_mutex);
  auto found = tables.find(&encoding);
  if (found == tables.end()) found = tables.emplace(&encoding, build_high_half_table(encoding)).first;
  return found->second;  // map nodes never move, so the reference outlives the lock
}

std::string decode_single_byte(std::string_view bytes, const Encoding& encoding) {
  // Fetched once for the whole text, so the lock is not taken for each byte.
  const HighHalfTable& table = high_half_table(encoding);
  std::string out;
  // Only a lower bound: bytes from 0x80 up take two or more bytes in UTF-8, and the string grows
  // as needed.
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    utf8::append(out, byte < 0x80 ? byte : table[byte - 0x80]);
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // Upper bytes map one to one into the private use area: 0x80 becomes U+F780 and 0xFF becomes
    // U+F7FF, so the original byte can be recovered.
    utf8::append(out, byte < 0x80 ? byte : 0xF780 + (byte - 0x80));
  }
  return out;
}

// Chooses the decoder by kind alone. The encoding itself is passed on only where a converter name
// or overrides are needed.
std::string decode_without_bom(std::string_view bytes, const Encoding& encoding) {
  switch (encoding.kind) {
    case Kind::kUtf8: return utf8::decode_lossy(bytes);
    case Kind::kUtf16Le: return decode_utf16(bytes, false);
    case Kind::kUtf16Be: return decode_utf16(bytes, true);
    case Kind::kSingleByte: return decode_single_byte(bytes, encoding);
    case Kind::kMultiByte: return decode_with_iconv(bytes, encoding);
    // However long the input is, the result is one U+FFFD; empty input stays empty.
    case Kind::kReplacement: return bytes.empty() ? std::string() : std::string(kReplacementUtf8);
    case Kind::kUserDefined: return decode_user_defined(bytes);
  }
  // Reached only if kind holds a value outside the enumerators above.
  return utf8::decode_lossy(bytes);
}

// ---- Content-Type parsing ----

bool is_token_char(char c) {
  // Plain range tests rather than isalnum, which depends on the locale and must not be given
  // negative char values.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The punctuation HTTP allows in a token. Separators such as "/", ";", "=" and the double quote
  // are absent, and that is what makes token() stop at them.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over header text that moves forward only; at_ never exceeds the text's size. A failed
// read does not restore the position, so the caller has to give up on the whole header. The text
// is not copied and must outlive the reader and the tokens it returns.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }
  void skip_spaces() {
    while (!at_end() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  // Moves on only when the character matches, so a false result leaves the position unchanged.
  bool take(char c) {
    if (at_end() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Returns an empty view, without moving, when the next character cannot belong to a token;
  // callers use that to detect a missing name.
  std::string_view token() {
    std::size_t start = at_;
    while (!at_end() && is_token_char(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // A quoted string's content with its backslash escapes resolved.
  std::optional<std::string> quoted() {
    std::string value;
    // The first increment steps over the opening quote, which parameter_value has already seen.
    for (++at_; !at_end(); ++at_) {
      char c = text_[at_];
      if (c == '"') {
        // Steps past the closing quote, so the caller continues with the ";" or the end of the
        // text.
        ++at_;
        return value;
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape, and the string is unclosed as
        // well. Otherwise the next character is taken literally, so a\"b between quotes yields
        // a"b.
        if (++at_ == text_.size()) return std::nullopt;
        c = text_[at_];
      }
      value.push_back(c);
    }
    return std::nullopt;  // no closing quote
  }
  std::optional<std::string> parameter_value() {
    if (!at_end() && text_[at_] == '"') return quoted();
    std::string_view value = token();
    // An unquoted value may not be empty, while a quoted "" is accepted and gives an empty string.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_visible_header_text(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Accepts tab and 0x20 to 0x7E. The unsigned cast matters because a char of 0x80 or above may
    // be negative.
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7F))) return false;
  }
  return true;
}

}  // namespace

// For example " Latin1" followed by a newline is trimmed, matches "latin1" whatever its case, and
// gives windows-1252. An unknown or empty label gives null, which the caller must handle. The
// result points to a static object and must not be freed.
const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  for (const Label& entry : kLabels) {
    if (equals_ignoring_ascii_case(entry.label, label)) return entry.encoding;
  }
  return nullptr;
}

const Encoding& utf8_encoding() { return kUtf8; }

std::string decode_text(std::string_view bytes, const Encoding& fallback) {
  // A byte order mark outranks the fallback encoding and is not part of the decoded text. substr
  // shortens its count to what is there, so input of fewer than three bytes is fine.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8::decode_lossy(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  return decode_without_bom(bytes, fallback);
}

// Reads the header from left to right and returns the charset as written, without checking that it
// names a known encoding. Bad syntax anywhere discards the whole header, even when a charset was
// already read.
std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  if (!is_visible_header_text(content_type)) return std::nullopt;
  MediaTypeReader reader(content_type);
  reader.skip_spaces();
  // The order of the tests does the parsing: each one consumes its part, so type, slash and
  // subtype must appear in that sequence.
  if (reader.token().empty() || !reader.take('/') || reader.token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  while (true) {
    reader.skip_spaces();
    if (reader.at_end()) return charset;
    if (!reader.take(';')) return std::nullopt;
    reader.skip_spaces();
    if (reader.at_end()) return charset;  // a trailing ";" is tolerated
    std::string_view name = reader.token();
    // No space is skipped around "=", so "charset = utf-8" is refused.
    if (name.empty() || !reader.take('=')) return std::nullopt;
    std::optional<std::string> value = reader.parameter_value();
    if (!value) return std::nullopt;
    // The first charset wins: "text/html; charset=utf-8; charset=latin1" gives "utf-8". Later
    // parameters are still read, because an error in them has to be noticed.
    if (!charset && equals_ignoring_ascii_case(name, "charset")) charset = std::move(value);
  }
}

}  // namespace qvl
