// The patch job: installs, updates or repairs one edition from its manifest
// and content bundles, reporting through the game state and events.
#pragma once

#include <string>

#include "app/app_handle.h"

namespace qvl {

struct PatchJob {
  App app;
  std::string install_dir;  // the edition directory, as text
  std::string slug;
  std::string version;
  std::string manifest_url;
  std::string chunks_url;
  bool validate = false;
};

// Runs on the blocking pool and returns when the job has ended.
void run_patch_job(PatchJob job);

}  // namespace qvl
