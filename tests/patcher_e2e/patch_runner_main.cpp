// qvl_patch_runner: runs one patch job headless, for tests that need the job
// in a process of its own (to kill it at a chosen moment).
// usage: qvl_patch_runner <edition dir> <slug> <version> <manifest url> <chunks url> <app data dir>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/app_data_dir.h"
#include "app/memory_app.h"
#include "patcher/patch_job.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: qvl_patch_runner <edition dir> <slug> <version> <manifest url> <chunks url> <app data dir>\n");
    return 2;
  }
  // Line by line, so a reader of the pipe sees each step as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qvl::set_app_data_dir(argv[6]);
  std::filesystem::path edition_dir(argv[1]);
  auto app = std::make_shared<qvl::MemoryApp>(edition_dir.parent_path() / "qvl_launcher", argv[6]);
  qvl::PatchJobSettings settings;
  settings.pipeline.download.stall_timeout = std::chrono::seconds(10);
  settings.pipeline.download.first_retry_delay = std::chrono::milliseconds(5);
  qvl::run_patch_job(qvl::PatchJob{app, argv[1], argv[2], argv[3], argv[4], argv[5], false}, settings);
  auto events = app->events_named(qvl::kPatchingDone);
  std::printf("runner: %s\n", events.empty() ? "not done" : "done");
  return events.empty() ? 1 : 0;
}
