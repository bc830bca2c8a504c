// The command surface: the twelve named commands the page calls, their
// arguments and their replies. Synchronous commands run to completion on the
// calling (main) thread; `patch` and `fetch_rss` answer from a task.
#pragma once

#include <functional>
#include <string>
#include <variant>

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

// True when `command` names one of the twelve commands; the invocation has
// then been answered or will be by the task it started. False leaves the
// invocation unanswered for the shell to reject.
bool command_dispatcher(Invocation invocation);

// Reads one argument by key, requiring its JSON type; the error is the text
// the page receives.
Result<std::string> read_string_arg(const Invocation& invocation, const char* key);
Result<bool> read_bool_arg(const Invocation& invocation, const char* key);

}  // namespace qvl
