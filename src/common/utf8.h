// UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF. The one place that checks, measures and decodes it; each caller
// decides what bad bytes mean for it (refused, an offset in a message, or
// U+FFFD). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvl::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence that starts at `text[at]`, or 0 when
// the bytes there start none (a stray byte, a broken or cut-off sequence).
std::size_t sequence_length(std::string_view text, std::size_t at);

// Whether the whole of `text` is well-formed.
bool is_valid(std::string_view text);

// The offset of the first byte of the first sequence that is not
// well-formed, which is also the length of the longest valid prefix;
// text.size() when the whole text is valid.
std::size_t first_invalid_offset(std::string_view text);

// The text with each maximal ill-formed subpart replaced by one U+FFFD, as the
// WHATWG UTF-8 decoder does: the byte that breaks a sequence is read again as
// the start of the next. Never fails; valid text comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (a Unicode scalar value).
void append(std::string& out, char32_t code_point);

}  // namespace qvl::utf8
