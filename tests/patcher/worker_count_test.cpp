/*
 * Pins down how many workers a patch stage gets and what is printed about it. Each table row feeds
 * a core count and an argument list to the chooser, then compares both the number and the whole
 * captured output. Without an override the rows give the core count up to 6; an override may go
 * past 6 but not past the cores. A last test asks for the count of the running process itself.
 */
#include <gtest/gtest.h>

#include "common/console.h"
#include "patcher/worker_count.h"

namespace qvl {
namespace {

TEST(PatchWorkerCount, FollowsTheCoreCountAndTheOverrideRules) {
  struct Case {
    // Empty when the count is unknown; the third row shows that this is treated as 4 cores.
    std::optional<unsigned> cores;
    std::vector<std::string> arguments;
    std::size_t workers;
    std::string printed;
  };
  const std::string prog = "/opt/qvl/qvl_launcher";
  // Unusable values are passed over without a message, and a later usable one still counts: 0 then
  // 3 gives 3. The last row has no program name, so the first argument is read like the others.
  const Case cases[] = {
      {16, {prog}, 6, "Using 6 workers per stage (CPU cores: 16)\n"},
      {3, {prog}, 3, "Using 3 workers per stage (CPU cores: 3)\n"},
      {std::nullopt, {prog}, 4, "Using 4 workers per stage (CPU cores: 4)\n"},
      {2, {prog, "--patch-workers", "8"}, 2,
       "Using override from --patch-workers=8 => 2 workers (CPU cores: 2)\n"
       "Using 2 workers per stage (CPU cores: 2)\n"},
      {8, {prog, "--patch-workers=0", "--patch-workers=3"}, 3,
       "Using override from --patch-workers=3 => 3 workers (CPU cores: 8)\n"
       "Using 3 workers per stage (CPU cores: 8)\n"},
      {16, {prog, "--patch-workers=+12"}, 12,
       "Using override from --patch-workers=12 => 12 workers (CPU cores: 16)\n"
       "Using 12 workers per stage (CPU cores: 16)\n"},
      {8, {prog, "--patch-workers=-2", "--patch-workers=x", "--patch-workers=+",
           "--patch-workers=", "--patch-workers=99999999999999999999"},
       6, "Using 6 workers per stage (CPU cores: 8)\n"},
      {8, {prog, "--patch-workers"}, 6, "Using 6 workers per stage (CPU cores: 8)\n"},
      // The value argument is looked at next and, being no option, never matches.
      {8, {prog, "--patch-workers", "zero", "--patch-workers", "2"}, 2,
       "Using override from --patch-workers=2 => 2 workers (CPU cores: 8)\n"
       "Using 2 workers per stage (CPU cores: 8)\n"},
      {8, {"--patch-workers=5"}, 5,
       "Using override from --patch-workers=5 => 5 workers (CPU cores: 8)\n"
       "Using 5 workers per stage (CPU cores: 8)\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps one row's output out of the next comparison.
    console::Capture capture;
    std::size_t workers = choose_patch_worker_count(c.cores, c.arguments);
    std::string printed = capture.out_text();
    EXPECT_EQ(workers, c.workers) << testing::PrintToString(c.arguments);
    EXPECT_EQ(printed, c.printed) << testing::PrintToString(c.arguments);
  }
}

TEST(PatchWorkerCount, ReadsThisProcessWithoutOverride) {
  console::Capture capture;
  std::size_t workers = patch_worker_count();
  EXPECT_GE(workers, 1u);
  // The machine's core count is not known here, so only the default's range, 1 to 6, can be
  // checked.
  EXPECT_LE(workers, 6u);
}

}  // namespace
}  // namespace qvl
