// The patch job when the manifest's server misbehaves: a reply broken off or
// stalled once is asked for again in the same run, which ends Ready; a reply
// without end ends the run in Error at the manifest's cap instead of growing
// until the system kills the launcher. The bundles come from the edition's
// server.
#include <gtest/gtest.h>

#include "patcher_e2e/e2e_fixture.h"
#include "support/endless_server.h"
#include "support/scripted_server.h"

namespace qvl::e2e {
namespace {

using testing_support::EndlessServer;
using testing_support::held_open;
using testing_support::http_reply;
using testing_support::ScriptedServer;
using testing_support::ScriptStep;

class ManifestFaults : public PatchJobE2E {
 protected:
  // Runs version 1.0.0 with its manifest fetched from `manifest_url` as given
  // (not upgraded to https); returns the job's standard output.
  std::string run_with_manifest_from(const std::string& manifest_url, const PatchJobSettings& settings) {
    PatchJob patch = job("1.0.0");
    patch.manifest_url = "HTTP" + manifest_url.substr(4);
    console::Capture capture;
    run_patch_job(patch, settings);
    return capture.out_text();
  }
  std::string message() const { return last_state()["data"].value("message", ""); }
};

TEST_F(ManifestFaults, AReplyBrokenOffOnceIsAskedForAgainAndTheRunEndsReady) {
  fs::path source = make_edition("v1", small_tree(61));
  serve("v1");
  const std::string manifest = read_bytes(pack_of("v1") / "manifest.json");
  const ScriptStep whole = http_reply(200, "OK", manifest);
  const ScriptStep cut = http_reply(200, "OK", manifest.substr(0, manifest.size() / 2), manifest.size());
  struct Case {
    const char* name;
    ScriptStep first_reply;
  };
  const Case cases[] = {
      {"cut midway", cut},
      {"stalled midway", held_open(cut)},
  };
  PatchJobSettings settings = quick_settings();  // one retry
  settings.manifest.stall_timeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_dir_);
    ScriptedServer manifest_server({c.first_reply, whole});

    std::string out = run_with_manifest_from(manifest_server.url(), settings);

    ASSERT_EQ(last_state()["type"], "Ready") << last_state().dump();
    EXPECT_EQ(manifest_server.requests(), 2);
    EXPECT_NE(out.find("\nFailed to read manifest response (attempt 1/1): "), std::string::npos) << out;
    EXPECT_EQ(tree_differences(source, game_dir_), std::vector<std::string>{});
  }
}

TEST_F(ManifestFaults, AReplyWithoutEndEndsTheRunInErrorAtTheCap) {
  make_edition("v1", small_tree(62));
  serve("v1");
  EndlessServer manifest_server(EndlessServer::Framing::CloseDelimited, "", '\0');
  PatchJobSettings settings = quick_settings();
  settings.manifest.max_body_bytes = 4 * 1024 * 1024;

  run_with_manifest_from(manifest_server.url(), settings);

  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_EQ(message(), "Failed to load manifest: Failed to download manifest: the manifest is larger than 4 MiB");
  EXPECT_EQ(last_state()["data"]["can_retry"], true);
  EXPECT_EQ(manifest_server.requests(), 1);
  EXPECT_EQ(server_->bundle_requests(), 0);
}

}  // namespace
}  // namespace qvl::e2e
