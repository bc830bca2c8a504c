// Text decoding as web browsers do it: the encodings and labels of the WHATWG
// Encoding Standard and its decode operation (a byte-order mark overrides the
// chosen encoding and is removed; malformed input becomes U+FFFD). Decoding
// never fails. Legacy encodings are decoded by glibc's iconv; the Unicode ones
// by hand, since their replacement rules are part of the standard. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl {

enum class DecoderKind : std::uint8_t {
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kSingleByte,   // iconv per byte, into a 128-entry table for 0x80..0xFF
  kMultiByte,    // iconv over the whole input
  kReplacement,  // any input becomes one U+FFFD
  kUserDefined,  // 0x80..0xFF map to U+F780..U+F7FF
};

// A byte whose meaning in the standard differs from what glibc makes of it.
struct ByteOverride {
  unsigned char byte;
  char32_t code_point;
};

struct Encoding {
  std::string_view name;  // the standard's name, e.g. "windows-1252"
  DecoderKind kind;
  const char* iconv_name;  // for kSingleByte and kMultiByte
  // Single-byte Windows code pages: a byte 0x80..0x9F that glibc leaves
  // unmapped stands for the C1 control of the same value, as in Windows.
  bool unmapped_c1_is_control = false;
  const ByteOverride* overrides = nullptr;
  std::size_t override_count = 0;
};

// The encoding a label names (ASCII whitespace around it ignored, letters
// compared without case); nullptr when it names none.
const Encoding* encoding_for_label(std::string_view label);

const Encoding& utf8_encoding();

// The standard's decode: BOM sniffing, then `fallback` for a body without
// one. Returns UTF-8.
std::string decode_text(std::string_view bytes, const Encoding& fallback);

// The "charset" parameter of a Content-Type value, when the value holds only
// visible ASCII, spaces and tabs and parses as a media type; otherwise none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

}  // namespace qvl
