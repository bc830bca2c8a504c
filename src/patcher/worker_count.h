// How many workers each pipeline stage runs: at most 6 by default, or the
// --patch-workers override capped at the processor count; never 0.
// Pure apart from the console lines; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvl {

// Reads the processor count and the process arguments, prints the choice.
std::size_t patch_worker_count();

// The same choice from given facts: `cores` as the system reports it (none:
// counted as 4) and `arguments` with the program path first.
std::size_t choose_patch_worker_count(std::optional<unsigned> cores,
                                      const std::vector<std::string>& arguments);

// The first usable --patch-workers value in `arguments`, if any.
std::optional<std::uint64_t> patch_workers_override(const std::vector<std::string>& arguments);

}  // namespace qvl
