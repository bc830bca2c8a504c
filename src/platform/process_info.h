// Facts about the running process: its command-line arguments and how many
// logical processors it may run on. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvl::platform {

// The process arguments in order, the program path first; empty when the
// system does not tell them.
std::vector<std::string> process_arguments();

// The logical processors available to this process; none when the system
// does not report them.
std::optional<unsigned> available_cpu_count();

}  // namespace qvl::platform
