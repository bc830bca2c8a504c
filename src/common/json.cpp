/*
 * Writes a Json value as compact text by recursion: append_json_text walks arrays and objects
 * itself and appends to one string, so a float at any depth reaches the number branch.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>

namespace qvl {

static void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double number = value.get<double>();
      // JSON has no infinity or NaN; to_chars would write inf or nan here.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The longest shortest form of a double has 24 characters (-1.7976931348623157e+308), so the
      // buffer suffices and ec needs no check.
      char buffer[32];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
      out.append(buffer, end);
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += Json(key).dump();
        out.push_back(':');
        append_json_text(out, item);
      }
      out.push_back('}');
      return;
    }
    // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw.
    default:
      // Strings, integers, booleans, null: the library's compact form is exact.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

}  // namespace qvl
