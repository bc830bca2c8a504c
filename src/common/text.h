// Text forms shared by every subsystem: system error texts, quoted paths.
#pragma once

#include <string>
#include <string_view>

namespace qvl {

// A system error as the program shows it: the system's message followed by
// " (os error N)".
std::string os_error_text(int error_number);

// The quoted form of a text: between double quotes, with every backslash and
// double quote escaped by a backslash and other control characters written as
// escapes, so a path prints on one unambiguous line.
std::string quote_text(std::string_view text);

// A path (or any text of the system's) as lines and messages show it: valid
// UTF-8 as it is, every byte that is not part of a valid sequence as U+FFFD.
// Only for showing: the path itself must be carried, never this text.
std::string display_path(std::string_view native);

// display_path's form with every control character (C0, DEL, C1) also
// written as an escape (\n, \r, \t, \u{1b}): text from outside that can
// neither drive a terminal nor break a line.
std::string printable_text(std::string_view text);

// ASCII case-insensitive search, for texts that are matched by keyword.
bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle);

}  // namespace qvl
