/*
 * Turns raw text into forms fit for messages, and searches text by keyword. display_path and
 * printable_text share shown(), which walks the input one UTF-8 sequence at a time; they differ
 * only in whether controls are escaped. quote_text works byte by byte instead and copies bytes
 * from 0x80 up as they are. Both ways write controls through append_control_escape, so an escape
 * looks the same in either.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/utf8.h"

namespace qvl {

namespace {

bool is_ascii_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_control_escape(std::string& out, char32_t control) {
  switch (control) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(control));
  }
}

// The code point of a two-byte sequence in U+0080..U+009F, the C1 controls.
std::optional<char32_t> c1_control(std::string_view sequence) {
  // Under lead byte 0xC2 the code point equals the second byte: C2 85 is U+0085. The caller passes
  // only well-formed sequences, so the second byte is at least 0x80.
  if (sequence.size() != 2 || static_cast<unsigned char>(sequence[0]) != 0xC2) return std::nullopt;
  auto second = static_cast<unsigned char>(sequence[1]);
  if (second > 0x9F) return std::nullopt;
  return static_cast<char32_t>(second);
}

// Valid UTF-8 as it is and each stray byte as U+FFFD; with
// `escape_controls`, control characters as escapes.
std::string shown(std::string_view raw, bool escape_controls) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t length = utf8::sequence_length(raw, at);
    // Steps one byte, not one broken sequence: a cut-off E2 82 gives two U+FFFD here, where
    // utf8::decode_lossy gives one.
    if (length == 0) {
      out += utf8::kReplacementCharacter;
      ++at;
      continue;
    }
    std::string_view sequence = raw.substr(at, length);
    at += length;
    if (escape_controls) {
      if (length == 1 && is_ascii_control(static_cast<unsigned char>(sequence[0]))) {
        append_control_escape(out, static_cast<unsigned char>(sequence[0]));
        continue;
      }
      if (auto control = c1_control(sequence)) {
        append_control_escape(out, *control);
        continue;
      }
    }
    out += sequence;
  }
  return out;
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (is_ascii_control(c)) {
          append_control_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string display_path(std::string_view raw) { return shown(raw, false); }

std::string printable_text(std::string_view text) { return shown(text, true); }

static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle) {
  auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  // An empty needle is found at begin(), which is also end() when the haystack is empty, so that
  // case needs its own test.
  return found != haystack.end() || needle.empty();
}

}  // namespace qvl
