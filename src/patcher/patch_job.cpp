#include "patcher/patch_job.h"

#include <stdexcept>

namespace qvl {
void run_patch_job(PatchJob) {
  throw std::runtime_error("the patcher is not available in this build yet");
}
}  // namespace qvl
