// The assembly of the real application: shell, plugins, command handler and
// set-up hook. Kept apart from the rest of start-up so that the library links
// without the window toolkit.
#include "app/app_data_dir.h"
#include "lib/commands.h"
#include "lib/run.h"
#include "lib/startup.h"
#include "shell/shell.h"

namespace qvl {

int run(int argc, char** argv) {
  shell::Builder builder;
  builder.plugin(shell::OpenerPlugin{.open_links_on_click = true})
      .plugin(shell::ProcessPlugin{})
      .plugin(shell::UpdaterPlugin{})
      .invoke_handler(command_dispatcher)
      .setup(app_setup);

  AppContext context = build_context_on_thread(build_generated_context);

  auto ran = builder.run(std::move(context), argc, argv);
  if (!ran) fatal("error while running the application: " + ran.error());
  return *ran;  // 0, or the code the page gave to the process plugin's exit
}

}  // namespace qvl
