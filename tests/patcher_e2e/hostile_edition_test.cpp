// The patch job against what a hostile server, a damaged disk or a tampered
// edition directory hands it: damaged bundles, a manifest announcing absurd
// sizes, rows of game.db rewritten to point elsewhere, a FIFO where a file
// was, links planted in the edition directory, and a launcher folder whose
// name is not text. Each ends the way a user can recover from, and nothing
// outside the edition directory is ever written, read through or deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "patcher_e2e/e2e_fixture.h"
#include "support/scripted_server.h"

namespace qvl::e2e {
namespace {

constexpr std::size_t kChunk = 32u << 10;

// A small edition of files that do not compress: zstd stores their bytes as
// they are, so a changed byte in a bundle still decodes, to the same length.
class HostileEdition : public PatchJobE2E {
 protected:
  fs::path make_plain_edition(const std::string& name, const std::map<std::string, std::string>& files,
                              bool with_hash = true) {
    for (const auto& [path, bytes] : files) write_bytes(source_of(name) / path, bytes);
    packer::PackOptions pack = small_pack();
    pack.chunk_size = kChunk;
    pack.with_file_hash = with_hash;
    pack_edition(name, pack);
    return source_of(name);
  }
  std::string message() const { return last_state()["data"].value("message", ""); }
  std::set<std::string> manifest_bundle_ids(const std::string& name) const {
    std::set<std::string> ids;
    const Json manifest = manifest_of(name);
    for (const auto& entry : manifest["manifest"]) {
      for (const auto& chunk : entry["chunks"]) ids.insert(chunk["bundle_crc"].get<std::string>());
    }
    return ids;
  }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((game_dir_ / "game.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

// A manifest reply announcing more bytes than any memory holds: the job ends
// in the Error state (never stays Patching), with the load's text.
TEST_F(HostileEdition, ManifestAnnouncingAnAbsurdLengthEndsInError) {
  make_edition("v1", small_tree(42));
  serve("v1");
  testing_support::ScriptedServer manifest_server(
      {testing_support::http_reply(200, "OK", read_bytes(pack_of("v1") / "manifest.json"), 9'000'000'000'000'000'000ull)});
  PatchJob absurd = job("1.0.0");
  absurd.manifest_url = "HTTP" + manifest_server.url().substr(4);  // as given: not upgraded to https

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_patch_job(absurd, quick_settings());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  ASSERT_EQ(last_state()["type"], "Error") << last_state().dump();
  EXPECT_TRUE(message().starts_with("Failed to load manifest: Failed to read manifest response after 1 retries: "))
      << message();
  EXPECT_EQ(last_state()["data"]["can_retry"], true);
  ASSERT_EQ(app_->events_named(kPatchingError).size(), 1u);
}

}  // namespace
}  // namespace qvl::e2e
