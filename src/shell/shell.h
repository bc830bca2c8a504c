// The web-view shell on WebKitGTK: window "main" with the page served from the
// asset table, the invoke bridge, events to the page, and the built-in
// plugins. Only this module includes GTK or WebKit headers; every GTK call
// happens on the thread that calls Builder::run. Replies and events from other
// threads are queued to that thread and reach the page in the order given.
#pragma once

#include <functional>
#include <memory>

#include "app/app_handle.h"
#include "app/invocation.h"
#include "common/result.h"
#include "context/context.h"
#include "shell/plugins.h"

namespace qvl::shell {

struct OpenerPlugin {
  bool open_links_on_click = true;  // hands qualifying link clicks to the opener
};
struct ProcessPlugin {};
struct UpdaterPlugin {};

using SetupHook = std::function<void(const App&)>;

// The shell's own switch that lets a WebDriver session drive the window.
inline constexpr const char* kAutomationSwitch = "--automation";

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  Builder& plugin(OpenerPlugin opener);
  Builder& plugin(ProcessPlugin process);
  Builder& plugin(UpdaterPlugin updater);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Creates the configured window, then calls the set-up hook, then runs the
  // event loop on the calling thread until the window closes, request_exit
  // is called or the page ends the process. `argv` is read only for the
  // shell's own switches. The value is the exit code the process should end
  // with: 0, or the code the page gave to the process plugin's exit. An
  // error means the shell could not start.
  Result<int> run(AppContext context, int argc, char** argv);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ends the event loop of the run in progress; callable from any thread. With
// no run in progress it does nothing, so it never ends a later run.
void request_exit();

}  // namespace qvl::shell
