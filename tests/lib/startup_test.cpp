#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app_data_dir.h"
#include "lib/startup.h"

namespace qvl {
namespace {

TEST(StartupTest, AppDataDirLineQuotesThePath) {
  struct Case {
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {"/home/player/.local/share/com.quorvale.launcher",
       R"(App data directory: "/home/player/.local/share/com.quorvale.launcher")"},
      {R"(C:\Users\player\AppData\Roaming\com.quorvale.launcher)",
       R"(App data directory: "C:\\Users\\player\\AppData\\Roaming\\com.quorvale.launcher")"},
      {R"(/tmp/say "hi")", R"(App data directory: "/tmp/say \"hi\"")"},
      {"/tmp/caf\xC3\xA9", "App data directory: \"/tmp/caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data_dir_line(c.path), c.line);
}

TEST(StartupDeathTest, AppDataDirIsSetOnce) {
  EXPECT_EXIT(app_data_dir(), ::testing::ExitedWithCode(101), "APP_DATA_DIR not initialized");
  EXPECT_EXIT(
      {
        set_app_data_dir("/tmp/a");
        set_app_data_dir("/tmp/b");
      },
      ::testing::ExitedWithCode(101), "APP_DATA_DIR already initialized");
  EXPECT_EXIT(
      {
        set_app_data_dir("/tmp/a");
        std::fprintf(stderr, "%s\n", app_data_dir().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^/tmp/a\n$");
}

TEST(StartupDeathTest, FailingContextBuildExitsWith101) {
  EXPECT_EXIT(build_context_on_thread([]() -> AppContext { throw std::runtime_error("no"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during creation");
}

TEST(StartupTest, ContextBuildsOnItsOwnThread) {
  auto context = build_context_on_thread(build_generated_context);
  EXPECT_EQ(context.config.main_window.label, "main");
  EXPECT_EQ(context.config.main_window.width, 970);
  EXPECT_EQ(context.config.main_window.height, 700);
  EXPECT_EQ(context.config.main_window.title, "Quorvale Launcher");
  EXPECT_EQ(context.package.version.minor, 22u);
}

}  // namespace
}  // namespace qvl
