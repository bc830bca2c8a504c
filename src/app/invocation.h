// The contract between the shell and whoever answers the page's commands: one
// invocation (a command name, its argument object, the application handle and
// the way back), its reply, the handler type, and the argument readers with
// the one argument-error text that both the program's commands and the
// shell's plugins give. The readers are pure and callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace qvl {

// What the page receives: a JSON value (null included) or a rejection text.
struct CommandReply {
  bool ok = true;
  Json value;
  std::string error;

  static CommandReply of(Json value) { return {true, std::move(value), {}}; }
  static CommandReply rejection(std::string text) { return {false, nullptr, std::move(text)}; }
};

// One invocation from the page. `respond` must be called exactly once, from
// any thread.
struct Invocation {
  std::string command;
  Json args;  // the argument object
  App app;
  std::function<void(CommandReply)> respond;
};

// Answers the program's own commands; false when it does not know the name,
// which leaves the invocation unanswered for the shell to reject.
using CommandHandler = std::function<bool(Invocation)>;

// "invalid args `key` for command `name`: " + reason.
std::string invalid_argument(const Invocation& invocation, std::string_view key, std::string_view reason);

// The argument error for a key absent from the argument object.
std::string missing_argument(const Invocation& invocation, std::string_view key);

// Reads one argument by key, requiring its JSON type; the error is the text
// the page receives.
Result<std::string> read_string_arg(const Invocation& invocation, const char* key);
Result<bool> read_bool_arg(const Invocation& invocation, const char* key);

}  // namespace qvl
