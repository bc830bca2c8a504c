/*
 * Turns a named call from the page into a call on the launcher's own functions, and the result
 * into a reply. command_dispatcher looks the name up in kCommands and either runs a synchronous
 * body at once and answers with what it returns, or moves the whole invocation into a spawned task
 * that answers by itself. The bodies read their arguments through read_string_arg and
 * read_bool_arg, which compose the error for a missing or mistyped value, and they stop at the
 * first bad one. reply_of maps a Result onto a reply, so an error text reaches the page as a
 * rejection.
 */
#include "lib/commands.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "editions/editions.h"
#include "feed/feed.h"
#include "game_state/game_state.h"
#include "machine_id/machine_id.h"
#include "patcher/patch_job.h"
#include "settings/settings.h"

namespace qvl {

namespace {

// How the JSON reader names a value it did not expect.
std::string describe_found(const Json& value) {
  // dump() writes the value back as JSON, so a string keeps its quotes and escapes, while 5 reads
  // as an integer and 1.5 as a floating point. Arrays and objects are named by kind alone, which
  // keeps their contents out of the error text.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

Error argument_error(const Invocation& inv, const char* key, const std::string& reason) {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason));
}

// Finds `key` in the argument object, or composes the missing-key error.
Result<const Json*> find_arg(const Invocation& inv, const char* key) {
  // Arguments that are not an object end in the same missing-key error. A key present with the
  // value null counts as found and fails later, in the caller's type check.
  if (inv.args.is_object()) {
    auto it = inv.args.find(key);
    // The pointer refers into inv.args, so it must not be used after the invocation is moved,
    // changed or destroyed.
    if (it != inv.args.end()) return &*it;
  }
  return argument_error(inv, key, fmt::format("command {} missing required key {}", inv.command, key));
}

CommandReply reject(std::string text) { return CommandReply::rejection(std::move(text)); }

// Success without a value is answered with JSON null.
CommandReply reply_of(Result<void> result) {
  return result ? CommandReply::of(nullptr) : reject(result.error());
}

template <class T>
CommandReply reply_of(Result<T> result) {
  return result ? CommandReply::of(Json(*result)) : reject(result.error());
}

// ---- the synchronous commands; each reads its arguments in table order ----

CommandReply cmd_start_game(const Invocation& inv) {
  // With both arguments missing, the page hears only about slug, since the first error ends the
  // command.
  auto slug = read_string_arg(inv, "slug");
  if (!slug) return reject(slug.error());
  auto token = read_string_arg(inv, "token");
  if (!token) return reject(token.error());
  return reply_of(start_game(*inv.app, *slug, *token));
}

CommandReply cmd_cancel_patch(const Invocation&) {
  // The reply confirms only that the flag was set; it does not wait for a running patch to stop.
  cancel_patch();
  return CommandReply::of(nullptr);
}

CommandReply cmd_load_database(const Invocation&) { return CommandReply::of(to_json(load_database())); }

CommandReply cmd_save_database(const Invocation& inv) {
  // All three arguments are checked before save_database runs, so a bad token means this call
  // saves nothing.
  auto remember = read_bool_arg(inv, "remember");
  if (!remember) return reject(remember.error());
  auto username = read_string_arg(inv, "username");
  if (!username) return reject(username.error());
  auto token = read_string_arg(inv, "token");
  if (!token) return reject(token.error());
  return reply_of(save_database(*remember, *username, *token));
}

CommandReply cmd_save_variable(const Invocation& inv) {
  auto variable = read_string_arg(inv, "variable");
  if (!variable) return reject(variable.error());
  auto value = read_string_arg(inv, "value");
  if (!value) return reject(value.error());
  return reply_of(save_variable(*variable, *value));
}

CommandReply cmd_get_machine_id(const Invocation&) { return CommandReply::of(get_machine_id()); }

CommandReply cmd_get_game_state(const Invocation& inv) {
  auto slug = read_string_arg(inv, "slug");
  if (!slug) return reject(slug.error());
  auto check_version = read_string_arg(inv, "checkVersion");  // required, then unused
  if (!check_version) return reject(check_version.error());
  return CommandReply::of(to_json(get_game_state(*inv.app, *slug)));
}

CommandReply cmd_is_game_running(const Invocation&) { return CommandReply::of(is_game_running()); }

CommandReply cmd_get_install_status(const Invocation& inv) {
  auto slug = read_string_arg(inv, "slug");
  if (!slug) return reject(slug.error());
  auto check_version = read_string_arg(inv, "checkVersion");
  if (!check_version) return reject(check_version.error());
  return reply_of(get_install_status(*inv.app, *slug, *check_version));
}

CommandReply cmd_check_for_updates(const Invocation& inv) {
  // The null reply carries no outcome of the check.
  check_for_updates(inv.app);
  return CommandReply::of(nullptr);
}

// ---- the two task commands ----

void run_patch_task(Invocation inv) {
  // Runs inside the spawned task, so argument errors too are answered from there. Every early
  // return must go through inv.respond, or the page would get no answer.
  auto slug = read_string_arg(inv, "slug");
  if (!slug) return inv.respond(reject(slug.error()));
  auto version = read_string_arg(inv, "version");
  if (!version) return inv.respond(reject(version.error()));
  auto manifest_url = read_string_arg(inv, "manifestUrl");
  if (!manifest_url) return inv.respond(reject(manifest_url.error()));
  auto chunks_url = read_string_arg(inv, "chunksUrl");
  if (!chunks_url) return inv.respond(reject(chunks_url.error()));
  auto validate = read_bool_arg(inv, "validate");
  if (!validate) return inv.respond(reject(validate.error()));

  auto install_dir = game_install_dir(*inv.app, *slug);
  if (!install_dir) return inv.respond(reject(install_dir.error()));
  // Refused before the job would clear the cancellation flag: the page can
  // press Install after a force reset while the first job still winds down.
  auto claim = claim_patch_job();
  if (!claim) return inv.respond(reject(kPatchAlreadyRunning));

  // The job takes over the strings and the directory, because the work may run after this function
  // has returned and its locals are gone.
  PatchJob job{inv.app,           std::move(*install_dir),   std::move(*slug), std::move(*version),
               std::move(*manifest_url), std::move(*chunks_url), *validate};
  // Moved out only here, past the last early return that still needs inv.respond.
  auto respond = std::move(inv.respond);
  // The claim ends with the job's body, before the reply; should the pool
  // drop the work unrun, it ends when the work is destroyed.
  auto shared_claim = std::make_shared<std::optional<PatchJobClaim>>(std::move(claim));
  inv.app->spawn_blocking([job = std::move(job), shared_claim]() mutable {
                            // As a local of the work, the claim is released when the body is left,
                            // also when run_patch_job throws.
                            const PatchJobClaim held = std::move(**shared_claim);
                            // Moving from an optional's value leaves the optional engaged; the
                            // reset destroys the emptied claim object at once.
                            shared_claim->reset();
                            run_patch_job(std::move(job));
                          },
                          [respond = std::move(respond)](std::optional<std::string> failure) {
                            // A rejection here means that the work itself failed. Whatever
                            // run_patch_job returns is not passed on, so a null reply does not
                            // tell how the patch went.
                            respond(failure ? reject("Patching task failed: " + *failure)
                                            : CommandReply::of(nullptr));
                          });
}

void run_fetch_rss_task(Invocation inv) {
  auto url = read_string_arg(inv, "url");
  if (!url) return inv.respond(reject(url.error()));
  inv.respond(reply_of(fetch_rss(*url)));
}

using SyncCommand = CommandReply (*)(const Invocation&);
using TaskCommand = void (*)(Invocation);

// One row of the command table. Which of the two pointers is set decides how the dispatcher runs
// the command: sync_body returns its reply, while task_body owns the invocation and must answer
// it.
struct CommandEntry {
  std::string_view name;
  SyncCommand sync_body;  // exactly one of the two is set
  TaskCommand task_body;
};

// The count must match the rows. A larger count would still compile and add rows with an empty
// name and two null pointers, which the dispatcher would call for an empty command name.
constexpr std::array<CommandEntry, 12> kCommands{{
    {"patch", nullptr, run_patch_task},
    {"fetch_rss", nullptr, run_fetch_rss_task},
    {"start_game", cmd_start_game, nullptr},
    {"cancel_patch", cmd_cancel_patch, nullptr},
    {"load_database", cmd_load_database, nullptr},
    {"save_database", cmd_save_database, nullptr},
    {"save_variable", cmd_save_variable, nullptr},
    {"get_machine_id", cmd_get_machine_id, nullptr},
    {"get_game_state", cmd_get_game_state, nullptr},
    {"is_game_running", cmd_is_game_running, nullptr},
    {"get_install_status", cmd_get_install_status, nullptr},
    {"check_for_updates", cmd_check_for_updates, nullptr},
}};

}  // namespace

Result<std::string> read_string_arg(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  // Nothing is converted: the number 5 for slug is refused as an integer where a string was
  // expected.
  if (!value.is_string()) return argument_error(inv, key, "invalid type: " + describe_found(value) + ", expected a string");
  return value.get<std::string>();
}

Result<bool> read_bool_arg(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (!found) return std::move(found).take_error();
  const Json& value = **found;
  // Just as strict as the string reader: neither 1 nor the text "true" passes for a boolean.
  if (!value.is_boolean()) return argument_error(inv, key, "invalid type: " + describe_found(value) + ", expected a boolean");
  return value.get<bool>();
}

bool command_dispatcher(Invocation invocation) {
  for (const auto& entry : kCommands) {
    if (entry.name != invocation.command) continue;
    if (entry.task_body) {
      // Copied first, since the capture below moves the invocation, and its app with it, into the
      // task.
      auto app = invocation.app;
      app->spawn([body = entry.task_body, inv = std::move(invocation)]() mutable { body(std::move(inv)); });
    } else {
      // The body only borrows the invocation, so respond is still there to be called once it
      // returns.
      auto reply = entry.sync_body(invocation);
      invocation.respond(std::move(reply));
    }
    return true;
  }
  return false;
}

}  // namespace qvl
