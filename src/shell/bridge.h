// The page side of the shell, free of any toolkit: the bridge script injected
// into every page, the form of an invocation message and the event listeners
// the page registered. The listener registry belongs to the main thread; the
// functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qvl::shell {

// The scheme and host of the shell's local page origin.
inline constexpr std::string_view kPageScheme = "quorvale";
inline constexpr std::string_view kPageOrigin = "quorvale://localhost";
// The name under which the page posts invocations to the shell.
inline constexpr std::string_view kInvokeHandlerName = "__qvl_invoke";

// Defines window.__shell: invoke(command, args) -> Promise (resolves with the
// JSON reply, rejects with the error text), transformCallback(fn) -> id,
// unregisterCallback(id), unregisterListener(event, eventId).
const std::string& bridge_script();

// The one text the page sees for a command that no handler knows.
std::string command_not_found(std::string_view command);

struct BridgeMessage {
  std::string command;
  Json args;  // always an object
};

// Reads the JSON text the bridge posts: {"cmd": text, "args": object}.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// True for URLs of the shell's own page origin.
bool is_page_origin_url(std::string_view url);

// One listener the page registered for an event.
struct EventListener {
  std::uint32_t event_id;
  std::uint32_t handler_id;  // the page callback, from transformCallback
};

// The page's listeners, by event name. Main thread only; cleared when the page
// loads anew, since the callbacks it names die with the old page.
class EventListeners {
 public:
  std::uint32_t listen(const std::string& event, std::uint32_t handler_id);
  void unlisten(const std::string& event, std::uint32_t event_id);
  std::vector<EventListener> listeners_of(const std::string& event) const;
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::vector<EventListener>, std::less<>> by_event_;
  std::uint32_t next_event_id_ = 1;
};

// The script that hands one event to one page listener.
std::string event_delivery_script(std::string_view event, const EventListener& listener, const Json& payload);

}  // namespace qvl::shell
