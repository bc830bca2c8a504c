// Private to the Linux platform files: opening a path beneath an open
// directory without following any link and without leaving it, and the
// texts of the errors that refusal gives.
#pragma once

#include <string>
#include <string_view>

namespace qvl::platform {

// open(2) of `relative` beneath the directory `dir_fd` with `flags` (O_CREAT
// takes `mode`); O_CLOEXEC is added. A link anywhere on the way, the last
// part included, fails with ELOOP; a ".." part or an absolute path with
// EXDEV. The descriptor, or -1 with errno set.
int open_beneath(int dir_fd, std::string_view relative, int flags, unsigned mode = 0);

// The text of an errno from open_beneath and the calls around it: a link
// that was not followed and a path that would leave the directory say so in
// words; anything else is the system's text. Always ends " (os error N)".
std::string beneath_error_text(int error_number);

}  // namespace qvl::platform
