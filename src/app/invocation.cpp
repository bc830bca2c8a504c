/*
 * Reads typed arguments out of a command's JSON and words the errors. Each reader finds the key
 * through find_arg, checks the JSON type without converting, and gets its error text by way of
 * invalid_argument, so missing and mistyped keys share one prefix.
 */
#include "app/invocation.h"

#include <fmt/format.h>

namespace qvl {

namespace {

// How the JSON reader names a value it did not expect.
std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump() adds the quotes and escapes, so the text hi shows as string "hi".
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// Finds `key` in the argument object, or composes the missing-key error.
Result<const Json*> find_arg(const Invocation& inv, const char* key) {
  if (inv.args.is_object()) {
    auto it = inv.args.find(key);
    if (it != inv.args.end()) return &*it;
  }
  // Arguments that are not an object at all are reported as a missing key too. A key present with
  // null is found, and fails later on its type.
  return fail(missing_argument(inv, key));
}

// The number 5 where a string is wanted ends the message with: invalid type: integer `5`, expected
// a string.
Error wrong_type(const Invocation& inv, const char* key, const Json& value, std::string_view expected) {
  return fail(invalid_argument(inv, key, fmt::format("invalid type: {}, expected {}", describe_found(value), expected)));
}

}  // namespace

std::string invalid_argument(const Invocation& invocation, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.command, reason);
}

std::string missing_argument(const Invocation& invocation, std::string_view key) {
  return invalid_argument(invocation, key,
                          fmt::format("command {} missing required key {}", invocation.command, key));
}

Result<std::string> read_string_arg(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (!found) return std::move(found).take_error();
  // The first star opens the Result, the second the pointer into inv.args, so the reference is
  // good only while the invocation lives.
  const Json& value = **found;
  if (!value.is_string()) return wrong_type(inv, key, value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool_arg(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  if (!value.is_boolean()) return wrong_type(inv, key, value, "a boolean");
  return value.get<bool>();
}

}  // namespace qvl
