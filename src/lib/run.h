// The launcher's whole run: assembles the shell with its plugins, the command
// handler and the set-up hook, builds the application context and runs the
// shell. Defined beside main, in the executable, since it needs the window
// toolkit that the library links without. Call it once, from main.
#pragma once

namespace qvl {

// Runs the launcher; the process's exit code.
int run(int argc, char** argv);

}  // namespace qvl
