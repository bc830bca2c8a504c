#include "common/utf8.h"

namespace qvl::utf8 {

namespace {

// What starts at one offset: a well-formed sequence of `length` bytes, or,
// when `length` is 0, an ill-formed one whose maximal subpart (the lead byte
// and the continuation bytes that still fitted it) is `subpart` bytes long.
struct Sequence {
  std::size_t length;
  std::size_t subpart;
};

Sequence read_sequence(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, 1};
  std::size_t length = 0;
  unsigned char lower = 0x80, upper = 0xBF;  // the range the second byte may take
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lower = 0xA0;  // overlong below
    if (lead == 0xED) upper = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lower = 0x90;  // overlong below
    if (lead == 0xF4) upper = 0x8F;  // past U+10FFFF above
  } else {
    return {0, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return {0, k};
    auto byte = static_cast<unsigned char>(text[at + k]);
    if (byte < (k == 1 ? lower : 0x80) || byte > (k == 1 ? upper : 0xBF)) return {0, k};
  }
  return {length, length};
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at) {
  return at < text.size() ? read_sequence(text, at).length : 0;
}

std::size_t first_invalid_offset(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = read_sequence(text, at).length;
    if (length == 0) return at;
    at += length;
  }
  return at;
}

bool is_valid(std::string_view text) { return first_invalid_offset(text) == text.size(); }

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    auto sequence = read_sequence(bytes, at);
    if (sequence.length) {
      out.append(bytes, at, sequence.length);
    } else {
      out += kReplacementCharacter;
    }
    at += sequence.subpart;
  }
  return out;
}

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace qvl::utf8
