/*
 * Carries calls and events between the page and the shell. The injected script posts each
 * invocation as JSON text, which parse_bridge_message splits into a command and its arguments. In
 * the other direction, the page trades a function for a callback id and registers that id here
 * under an event name. Emitting the event then builds one script per registered listener, and
 * __deliverEvent finds the function again by that id.
 */
#include "shell/bridge.h"

#include <fmt/format.h>


namespace qvl::shell {

namespace {

// Captures the message handler at injection time, so a page script that
// replaces window.webkit later cannot intercept invocations. Errors reach the
// page as the plain text the backend gave.
constexpr std::string_view kBridgeScriptTemplate = R"JS((function () {
  if (window.__shell) return;
  var channel = window.webkit.messageHandlers.@HANDLER@;
  var callbacks = new Map();
  var removedListeners = new Set();
  var nextCallbackId = 1;
  function errorText(error) {
    return error && typeof error.message === "string" ? error.message : String(error);
  }
  var shell = {
    invoke: function (command, args) {
      var message;
      try {
        message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(errorText(error));
      }
      return channel.postMessage(message).then(
        function (replyText) { return JSON.parse(replyText); },
        function (error) { throw errorText(error); });
    },
    transformCallback: function (callback, once) {
      var id = nextCallbackId++;
      callbacks.set(id, function (value) {
        if (once) callbacks.delete(id);
        return callback(value);
      });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    unregisterListener: function (event, eventId) { removedListeners.add(event + "\u0000" + eventId); },
    __deliverEvent: function (event, eventId, handlerId, payload) {
      if (removedListeners.has(event + "\u0000" + eventId)) return;
      var callback = callbacks.get(handlerId);
      if (callback) callback({ event: event, id: eventId, payload: payload });
    }
  };
  Object.defineProperty(window, "__shell", { value: Object.freeze(shell), writable: false, configurable: false });
})();
)JS";

}  // namespace

const std::string& bridge_script() {
  static const std::string script = [] {
    std::string text(kBridgeScriptTemplate);
    // The 9 is the length of "@HANDLER@". The placeholder must stay in the template, since replace
    // throws when find returns npos.
    text.replace(text.find("@HANDLER@"), 9, kInvokeHandlerName);
    return text;
  }();
  return script;
}

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("the invocation is not a JSON object");
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return fail("the invocation names no command");
  auto args = message.find("args");
  // Missing or null arguments become an empty object, so invoke("x", null) works; an array or a
  // number is refused below.
  Json args_object = args == message.end() || args->is_null() ? Json::object() : *args;
  if (!args_object.is_object()) return fail("the arguments of an invocation must be an object");
  return BridgeMessage{command->get<std::string>(), std::move(args_object)};
}

bool is_page_origin_url(std::string_view url) {
  return url.substr(0, kPageOrigin.size()) == kPageOrigin &&
         (url.size() == kPageOrigin.size() || url[kPageOrigin.size()] == '/');
}

std::uint32_t EventListeners::listen(const std::string& event, std::uint32_t handler_id) {
  // One counter serves all events, and clear() leaves it running, so a reloaded page gets fresh
  // ids.
  std::uint32_t event_id = next_event_id_++;
  by_event_[event].push_back({event_id, handler_id});
  return event_id;
}

void EventListeners::unlisten(const std::string& event, std::uint32_t event_id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  // Matching on the event id keeps another registration of the same callback.
  std::erase_if(it->second, [&](const EventListener& l) { return l.event_id == event_id; });
  if (it->second.empty()) by_event_.erase(it);
}

std::vector<EventListener> EventListeners::listeners_of(const std::string& event) const {
  auto it = by_event_.find(event);
  // Returns a copy, so the registry may change while a caller walks the result.
  return it == by_event_.end() ? std::vector<EventListener>{} : it->second;
}

std::string event_delivery_script(std::string_view event, const EventListener& listener, const Json& payload) {
  // Both texts are JSON, which is valid script; nothing from the event is
  // spliced in unquoted.
  constexpr auto kReplaceInvalid = Json::error_handler_t::replace;
  // For event "ready", event id 3 and handler id 7, the call begins __deliverEvent("ready",3,7,
  // followed by the payload. The window.__shell guard makes it do nothing where the bridge is not
  // defined.
  return fmt::format("window.__shell&&window.__shell.__deliverEvent({},{},{},{});",
                     Json(std::string(event)).dump(-1, ' ', false, kReplaceInvalid), listener.event_id,
                     listener.handler_id, to_json_text(payload));
}

}  // namespace qvl::shell
