// The web-view shell on WebKitGTK: window "main" with the page served from the
// asset table, the invoke bridge, events to the page, and the built-in
// plugins. Only this module includes GTK or WebKit headers; every GTK call
// happens on the thread that calls Builder::run.
#pragma once

#include <functional>

#include "app/app_handle.h"
#include "common/result.h"
#include "config/context.h"
#include "lib/commands.h"

namespace qvl::shell {

struct OpenerPlugin {
  bool open_links_on_click = true;  // hands qualifying link clicks to the opener
};
struct ProcessPlugin {};
struct UpdaterPlugin {};

using CommandHandler = std::function<bool(Invocation)>;
using SetupHook = std::function<void(const App&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(OpenerPlugin opener);
  Builder& plugin(ProcessPlugin process);
  Builder& plugin(UpdaterPlugin updater);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Creates the configured window, then calls the set-up hook, then runs the
  // event loop on the calling thread until the application exits. `argv` is
  // read only for the shell's own switches. An error means the shell could not
  // start.
  Result<void> run(AppContext context, int argc, char** argv);

 private:
  struct State;
  State* state_;
};

}  // namespace qvl::shell
