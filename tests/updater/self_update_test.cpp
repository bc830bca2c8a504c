// Whole self-update runs against a feed and package server on loopback, with
// real signatures, an in-memory application and a stand-in executable file:
// the events the page gets, the console lines, what is installed and when.
// Packages that get as far as their trial start are stand-in launcher builds
// (launcher_stub.cpp) that answer the version switch.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/console.h"
#include "game_state/game_state.h"
#include "support/minisign_signer.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "elf_image.h"
#include "stub_package.h"
#include "update_feed.h"
#include "updater/minisign.h"
#include "updater/self_update.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MinisignSigner;
using test::PackageReply;
using Algorithm = MinisignSigner::Algorithm;

// These bytes mark the old launcher. Tests compare the launcher file with them to see that nothing
// was installed, and the kept build with them to see that the right file was put aside.
const std::string kOldBuild = "#!/bin/sh\necho the running launcher\n";

// A build for this machine that starts as `version`.
std::string build_of(const std::string& version) { return test::stub_answering(QVL_LAUNCHER_STUB, version + "\n"); }
// The running version in these tests is 0.22.12, so this one counts as newer. Tests sign the
// result of one call and serve that of another, so each call has to give the same bytes.
std::string new_build() { return build_of("0.22.13"); }

// 300 bytes with the headers of a program for this machine, for runs that
// end before a package is started.
std::string headers_only() { return test::ElfImage{}.bytes(); }

// A package of `size` bytes in three pieces, as the feed serves them.
std::vector<std::size_t> three_pieces(std::size_t size) { return {size / 3, size / 3, size - 2 * (size / 3)}; }

// The Downloading states of a package of `size` bytes in three pieces.
std::vector<std::string> downloading_in_three(std::size_t size, bool announced) {
  // `null` is what describe() prints for a total the server did not announce, as it dumps the JSON
  // value.
  std::string total = announced ? std::to_string(size) : "null";
  std::vector<std::string> states;
  std::size_t downloaded = 0;
  // The states carry running sums and not piece sizes: 301 bytes come in pieces of 100, 100 and
  // 101 and are reported as 100, 200 and 301.
  for (std::size_t piece : three_pieces(size)) {
    downloaded += piece;
    states.push_back("Downloading " + std::to_string(downloaded) + "/" + total);
  }
  return states;
}

// Takes the first list by value and appends to that copy, so callers can build several
// expectations from one shared beginning.
std::vector<std::string> joined(std::vector<std::string> states, const std::vector<std::string>& more) {
  states.insert(states.end(), more.begin(), more.end());
  return states;
}

std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  // The Windows entry leads to an address and a signature that would both fail, so a run can only
  // succeed if it picks the Linux entry.
  Json release = {{"version", version},
                  {"notes", "Faster patching"},
                  {"pub_date", "2024-05-01T12:30:00Z"},
                  {"platforms",
                   {{"windows-x86_64", {{"url", "https://example.test/setup.exe"}, {"signature", "none"}}},
                    {"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return release.dump();
}

// An update state in short: "Downloading 100/null", "Error <message>", ...
std::string describe(const Json& state) {
  std::string status = state["status"];
  if (status == "Available") return status + " " + state["version"].get<std::string>();
  if (status == "Error") return status + " " + state["message"].get<std::string>();
  if (status == "Downloading") {
    // dump() prints numbers and null alike, which gives `100/300` or `100/null`. The texts above
    // go through get() instead, because dump() would put quotation marks round them.
    return status + " " + state["progress"]["downloaded"].dump() + "/" + state["progress"]["total"].dump();
  }
  return status;
}

// Whether `event` is the update state `described`.
bool is_state(const RecordedEvent& event, const std::string& described) {
  // The name is compared first because describe() reads keys that only update states have; the
  // payload of a game state has no `status` at its top level.
  return event.name == kUpdateStateEvent && describe(event.payload) == described;
}

// Joins on every way out of a test, so a failed assertion cannot leave a
// running thread behind.
class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F body) : thread_(std::move(body)) {}
  // A std::thread destroyed while it can still be joined ends the whole process.
  ~JoinedThread() { join(); }
  void join() {
    // A test may join early to read what the thread wrote. The destructor then comes here a second
    // time and must find nothing to do.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct RunOutcome {
  // Set only when the run itself failed. A failed check for updates leaves it empty and shows only
  // in `err`.
  std::optional<std::string> error;
  std::string out;
  std::string err;
};

// Sets up one launcher file, one feed and one application around a temporary folder. A test
// scripts the feed with offer() or answer_check() and with serve_package(), calls run(), and then
// compares states(), the captured console text, the launcher's bytes and the files beside it. The
// application in use was built for the current launcher_ and configuration, so a change to either
// needs another use_config() before the next run.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    // The order matters: use_config() hands launcher_ to the application, and it needs the feed
    // both for the endpoint and for pace_by().
    place_launcher(launcher_);
    settings_.arguments = {launcher_.string(), "--patch-workers", "2"};
    // Hang guards only: a loopback server under a sanitizer on a busy machine
    // may be slow to answer. The tests of a stall shorten it.
    settings_.updater.connect_timeout = 30s;
    // This value also appears in the error text of a stall, so a test that shortens it to 1 s
    // expects `nothing arrived for 1 s`.
    settings_.updater.stall_timeout = 30s;
    settings_.updater.allow_loopback_http = true;  // the loopback feed, in any build
    feed_ = std::make_unique<test::UpdateFeed>();
    use_config(config_with(feed_->endpoint()));
  }
  // The server goes first: a piece it still sends may wait on the app.
  ~SelfUpdateTest() override { feed_.reset(); }

  // The old build at `path`, which becomes the launcher of the next use_config.
  void place_launcher(const fs::path& path) {
    launcher_ = path;
    test::write_bytes(launcher_, kOldBuild);
    // Mode 0750 differs from what a newly created file usually gets, so a test can tell that an
    // install carried the permissions over.
    fs::permissions(launcher_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  config::AppConfig config_with(const std::string& endpoint) const {
    // The offline configuration names no endpoint, so an application built from it alone cannot
    // create an updater. The public key is the one that belongs to signer_, whose signatures
    // therefore pass.
    config::AppConfig config = MemoryApp::offline_config();
    config.plugins["updater"]["endpoints"] = Json::array({endpoint});
    config.plugins["updater"]["pubkey"] = signer_.public_key_base64();
    return config;
  }
  void use_config(config::AppConfig config) {
    // A new application starts with no events and no restarts, which lets the cases of a table
    // each expect exact lists and counts.
    app_ = std::make_shared<MemoryApp>(launcher_, folder_ / "data", std::move(config));
    // Has to follow each change of application, because the feed may wait on the one it was given
    // before it sends the next piece.
    feed_->pace_by(app_);
  }

  void offer(const std::string& version, const std::string& signature) {
    // Scripts only the answer to the check. What the package address serves is set separately with
    // serve_package().
    feed_->answer_check(200, release_json(version, feed_->package_url(), signature));
  }
  // In three pieces; those of 300 bytes (headers only) in pieces of 100.
  static PackageReply in_pieces(std::string bytes, bool announce_length = false) {
    // Worked out in a statement of its own: the order in which arguments are evaluated is not
    // fixed, so the size could otherwise be read after the bytes were moved away.
    auto pieces = three_pieces(bytes.size());
    return test::package_in(std::move(bytes), pieces, announce_length);
  }

  // The check after a refusal of release 0.22.13: the page is not told again
  // and nothing is downloaded; standard error says why.
  void expect_refusal_passed_over(const std::string& refusal) {
    // Drops the events of the refused run, so that states() below holds the later run alone. The
    // application itself stays the same.
    app_->clear_events();
    // The feed counts downloads over its whole life, so the number from before the run is what the
    // later count is compared with.
    const std::size_t downloads = feed_->downloads().size();
    auto later = run();
    EXPECT_FALSE(later.error);
    EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "NoUpdate"}));
    EXPECT_EQ(later.out, "");
    EXPECT_EQ(later.err, "Update 0.22.13 not installed, as reported before: " + refusal + "\n");
    EXPECT_EQ(feed_->downloads().size(), downloads);
  }

  RunOutcome run() {
    // Made anew for each run, so the texts hold the output of this run alone. They have to be read
    // before it goes out of scope.
    console::Capture capture;
    auto ran = run_self_update(*app_, settings_);
    RunOutcome outcome{ran ? std::nullopt : std::optional<std::string>(ran.error()),
                       capture.out_text(), capture.err_text()};
    return outcome;
  }

  std::vector<std::string> states() const {
    std::vector<std::string> described;
    // Takes the update states only, in the order they were sent; game states sent in between do
    // not show up.
    for (const auto& event : app_->events_named(kUpdateStateEvent)) described.push_back(describe(event.payload));
    return described;
  }

  // Files an install left beside the launcher, but the old build it keeps
  // until the new one has started.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(launcher_.parent_path())) {
      std::string name = entry.path().filename();
      // `.qvl_launcher.update-Stale1` counts as left over, while `.qvl_launcher.update-previous-`
      // followed by a process id is the kept old build and does not.
      if (name.find(".update-") != std::string::npos && !name.starts_with(kept_build_prefix())) names.push_back(name);
    }
    return names;
  }
  // Follows the name of the current launcher_. The full file name goes on with the process id,
  // which is why the helpers compare only the beginning.
  std::string kept_build_prefix() const { return "." + launcher_.filename().string() + ".update-previous-"; }
  // The contents of the kept old builds beside the launcher.
  std::vector<std::string> kept_builds() const {
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(launcher_.parent_path())) {
      if (entry.path().filename().string().starts_with(kept_build_prefix())) kept.push_back(test::read_bytes(entry));
    }
    return kept;
  }

  // Stays the first member: launcher_ is built from it, and members are destroyed in reverse
  // order, so the folder outlasts the application and the feed.
  test::TempFolder folder_{"qvl_self_update"};
  fs::path launcher_ = folder_ / "qvl_launcher";
  MinisignSigner signer_ = MinisignSigner::test_key();
  SelfUpdateSettings settings_;
  std::unique_ptr<test::UpdateFeed> feed_;
  std::shared_ptr<MemoryApp> app_;
};


TEST_F(SelfUpdateTest, RunsAsTheFeedAndThePackageSay) {
  const std::string build = new_build();
  const std::string pre_release = build_of("0.22.13-rc.1");
  std::string tampered = build;
  // Changes one bit after the build was made, while the signature below covers the unchanged
  // build. The length stays the same, so the same Downloading states are expected.
  tampered[150] ^= 0x01;
  const std::string signature = signer_.sign(build);
  const std::string offered = "Update available: 0.22.13\n";
  const std::string installed = offered + "Download complete\nInstalling update and restarting...\nUpdate installed, restarting...\n";
  // Also used for the pre-release. The answer is written into a copy's bytes in place, so both
  // stubs have the same size.
  const std::vector<std::string> in_three = downloading_in_three(build.size(), false);
  auto then = joined;
  // Also what the page gets when the check fails: the reason goes to standard error and the
  // launcher carries on. A failed download, in contrast, reaches the page as an Error and fails
  // the run.
  const std::vector<std::string> no_update = {"Checking", "NoUpdate"};
  const std::vector<std::string> available = {"Checking", "Available 0.22.13"};
  const std::string check_failed = "Update check failed (continuing normally): ";
  const std::string download_failed = "Failed to download update: ";

  struct Case {
    const char* name;
    int check_status;
    std::string feed_body;  // the release JSON the feed answers
    PackageReply package;
    std::vector<std::string> states;
    std::string out;
    std::string err;  // also the run's error, when the run fails
    bool installs;
  };
  // Without a second argument the release carries the signature of the plain build, so the
  // tampered package is offered with a signature that is genuine but does not fit it.
  auto release = [&](const std::string& version, const std::string& signed_as = "") {
    return release_json(version, feed_->package_url(), signed_as.empty() ? signature : signed_as);
  };
  // A pre-release comes before its own release: 0.22.12-rc.1 is older than the running 0.22.12,
  // while 0.22.13-rc.1 is newer. The `v` of `v0.22.13` is gone from the state and from the console
  // line. With a wrong signature the download still runs to its end, since the signature is
  // checked over the complete package, and no Ready follows.
  const Case cases[] = {
      {"no update", 204, "", {}, no_update, "No update available\n", "", false},
      {"the launcher's own version", 200, release("0.22.12"), {}, no_update, "No update available\n", "", false},
      {"an older pre-release", 200, release("0.22.12-rc.1"), {}, no_update, "No update available\n", "", false},
      {"a newer build in three pieces without a length", 200, release("0.22.13"), in_pieces(build),
       then(then(available, in_three), {"Ready"}), installed, "", true},
      {"a newer build with its length, signed over its hash", 200,
       release("v0.22.13", signer_.sign(build, Algorithm::Prehashed)), in_pieces(build, true),
       then(then(available, downloading_in_three(build.size(), true)), {"Ready"}), installed, "", true},
      {"a newer pre-release", 200, release("0.22.13-rc.1", signer_.sign(pre_release)), in_pieces(pre_release),
       then(then({"Checking", "Available 0.22.13-rc.1"}, in_three), {"Ready"}),
       "Update available: 0.22.13-rc.1\nDownload complete\nInstalling update and restarting...\n"
       "Update installed, restarting...\n",
       "", true},
      {"a package signed by another key", 200, release("0.22.13", MinisignSigner::fresh_key().sign(build)),
       in_pieces(build),
       then(then(available, in_three), {"Error " + download_failed + kSignatureKeyMismatch}),
       offered + "Download complete\n", download_failed + kSignatureKeyMismatch + "\n", false},
      {"a tampered package", 200, release("0.22.13"), in_pieces(tampered),
       then(then(available, in_three), {"Error " + download_failed + kSignatureVerificationFailed}),
       offered + "Download complete\n", download_failed + kSignatureVerificationFailed + "\n", false},
      {"a package that is not found", 200, release("0.22.13"), test::package_status(404),
       then(available, {"Error " + download_failed + "`Download request failed with status: 404 Not Found`"}),
       offered, download_failed + "`Download request failed with status: 404 Not Found`\n", false},
      {"a feed that fails", 500, "", {}, no_update, "",
       check_failed + "Could not fetch a valid release JSON from the remote: the feed answered 500 Internal Server Error\n",
       false},
      {"a release without this platform", 200,
       R"({"version":"0.22.13","platforms":{"windows-x86_64":{"url":"https://w.test/s.exe","signature":"s"}}})", {},
       no_update, "",
       check_failed + "the platform `linux-x86_64` was not found on the response `platforms` object\n", false},
      {"a release with an unreadable date", 200, R"({"version":"0.22.13","pub_date":"soon","url":"u","signature":"s"})",
       {}, no_update, "",
       check_failed + "Could not fetch a valid release JSON from the remote: `pub_date` soon is not an RFC 3339 date "
                      "and time\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case: an install keeps the old build beside the new one.
    place_launcher(folder_ / c.name / "qvl_launcher");
    use_config(config_with(feed_->endpoint()));
    feed_->answer_check(c.check_status, c.feed_body);
    feed_->serve_package(c.package);
    RunOutcome outcome = run();
    EXPECT_EQ(states(), c.states);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    bool run_fails = c.states.back().starts_with("Error");
    // The console line is the run's error with a newline, so the last character is cut off for the
    // comparison. Runs whose check failed have text in `err` too, but no error, which is why the
    // last state decides.
    EXPECT_EQ(outcome.error, run_fails ? std::optional<std::string>(c.err.substr(0, c.err.size() - 1)) : std::nullopt);
    EXPECT_EQ(test::read_bytes(launcher_), c.installs ? c.package.bytes : kOldBuild);
    EXPECT_EQ(app_->restarts(), c.installs ? 1 : 0);
    EXPECT_TRUE(leftovers().empty());
    // After an install exactly one old build lies beside the launcher, and it holds the bytes that
    // ran before.
    EXPECT_EQ(kept_builds(), c.installs ? std::vector<std::string>{kOldBuild} : std::vector<std::string>{});
  }
}

TEST_F(SelfUpdateTest, RequestsNameThePlatformTheVersionAndTheClient) {
  config::AppConfig config = config_with(feed_->endpoint());
  // The plus sign tests the way through the query: left unencoded, it could come back from the
  // server as a space. Build metadata does not count in the order of versions, so 0.22.13 is still
  // newer.
  config.version = "0.22.12+build.5";
  use_config(config);
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  ASSERT_FALSE(run().error);

  auto checks = feed_->checks();
  // Stops the test before the first element of an empty list would be read.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].target, "linux");
  EXPECT_EQ(checks[0].current_version, "0.22.12+build.5");  // sent as %2B, read back as +
  EXPECT_EQ(checks[0].accept, "application/json");
  EXPECT_EQ(checks[0].user_agent, kUpdaterUserAgent);
  auto downloads = feed_->downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].accept, "application/octet-stream");
  EXPECT_EQ(downloads[0].user_agent, kUpdaterUserAgent);
  // The new build keeps the old one's permissions.
  EXPECT_EQ(fs::status(launcher_).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(SelfUpdateTest, AnOversizedPackageIsRefusedBeforeItFillsMemory) {
  // Lies between the second and third of the 100-byte pieces: 100 and 200 bytes pass, and 300
  // would be too many. With the length announced, the refusal comes before the first Downloading
  // state.
  settings_.updater.max_package_bytes = 250;
  const std::string build = headers_only();
  const std::string refused = "Error Failed to download update: the update is larger than the 250 bytes an update may have";
  struct Case {
    const char* name;
    bool announce_length;
    std::vector<std::string> states;
  };
  const Case cases[] = {
      {"announced", true, {"Checking", "Available 0.22.13", refused}},
      {"not announced", false,
       {"Checking", "Available 0.22.13", "Downloading 100/null", "Downloading 200/null", refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config(config_with(feed_->endpoint()));
    offer("0.22.13", signer_.sign(build));
    feed_->serve_package(in_pieces(build, c.announce_length));
    EXPECT_TRUE(run().error);
    EXPECT_EQ(states(), c.states);
    EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);
  }
}

TEST_F(SelfUpdateTest, ABodyLongerThanAnnouncedIsRefused) {
  // Chunked with a Content-Length beside it: the client reads every chunk.
  testing_support::ScriptedServer liar({{false,
                                         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n"
                                         "Connection: close\r\n\r\n12c\r\n" + headers_only() + "\r\n0\r\n\r\n",
                                         {}}});
  // The chunk size `12c` is hexadecimal for 300, the length of headers_only(), against the 100
  // bytes announced. The signature fits the whole package, so only the length can be the reason
  // for the refusal.
  feed_->answer_check(200, release_json("0.22.13", liar.url("/package"), signer_.sign(headers_only())));
  auto outcome = run();
  EXPECT_EQ(outcome.error, "Failed to download update: the update is longer than the 100 bytes its reply announced");
  EXPECT_EQ(states().back(), "Error " + *outcome.error);
  EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);
}

TEST_F(SelfUpdateTest, AStalledDownloadEndsTheRun) {
  // Shortened because this test has to wait for the whole limit to pass.
  settings_.updater.stall_timeout = 1s;
  offer("0.22.13", signer_.sign(headers_only()));
  PackageReply held = in_pieces(headers_only());
  // One piece of 100 bytes arrives and nothing more, so the limit has to apply to a transfer that
  // has already begun and not just to the wait for a reply.
  held.hold_after_first_piece = true;
  feed_->serve_package(held);
  auto outcome = run();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, "Failed to download update: the transfer stalled: nothing arrived for 1 s");
  EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "Available 0.22.13", "Downloading 100/null",
                                                "Error " + *outcome.error}));
}

TEST_F(SelfUpdateTest, AnUnreachableOrSilentFeedLooksLikeNoUpdate) {
  settings_.updater.stall_timeout = 1s;
  test::RawTcpServer silent(true);  // accepts and never answers
  struct Case {
    const char* name;
    std::string endpoint;
    // Only the beginning is compared, because the text about a refused connection goes on with a
    // port number that changes from run to run.
    const char* error_start;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/u",
       "Update check failed (continuing normally): Failed to connect to 127.0.0.1 port "},
      {"no answer comes", silent.url("/u"),
       "Update check failed (continuing normally): the transfer stalled: nothing arrived for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config(config_with(c.endpoint));
    auto outcome = run();
    // A feed that cannot be reached must not count as a failed run; the reason still goes to
    // standard error.
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "NoUpdate"}));
    EXPECT_TRUE(outcome.err.starts_with(c.error_start)) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(SelfUpdateTest, AnUpdaterThatCannotBeCreatedSendsOnlyChecking) {
  struct Case {
    const char* name;
    config::AppConfig config;
    std::string error;
  };
  // Has a good endpoint, so the missing key is the one thing that stops it.
  config::AppConfig no_key = config_with(feed_->endpoint());
  no_key.plugins["updater"].erase("pubkey");
  // The settings allow http on loopback, but this host is not loopback. The expected message shows
  // `v=0.22.12`, so the placeholder is filled before the address is judged.
  config::AppConfig plain_http = config_with("http://updates.example.test/u?v={{current_version}}");
  const Case cases[] = {
      {"no endpoint", MemoryApp::offline_config(), kNoUpdaterEndpoints},
      {"no public key", no_key, kNoUpdaterPublicKey},
      {"plain http beyond loopback", plain_http,
       "the updater fetches only over https, not from `http://updates.example.test/u?v=0.22.12`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config(c.config);
    auto outcome = run();
    EXPECT_EQ(outcome.error, c.error);
    // Checking goes out before the updater is created, and neither NoUpdate nor Error follows it.
    EXPECT_EQ(states(), std::vector<std::string>{"Checking"});
    EXPECT_EQ(outcome.out + outcome.err, "");  // the task prints it
  }
  EXPECT_TRUE(feed_->checks().empty());

  // The start-up task first clears what an interrupted install left.
  test::write_bytes(folder_ / ".qvl_launcher.update-Stale1", "half a build");
  // Without an endpoint the run ends early, which shows that the clearing does not depend on a
  // working updater.
  use_config(MemoryApp::offline_config());
  console::Capture capture;
  startup_update_task(app_);
  EXPECT_EQ(capture.err_text(),
            "Startup update check failed: Updater does not have any endpoints set.\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateTest, AFailedDownloadStartedByTheCommandLeavesTwoLines) {
  // The task gets only the application and not settings_, so the permission for loopback http
  // given there does not reach it, and the kind of build decides.
  if (config::is_release_build()) GTEST_SKIP() << "a release build refuses the loopback feed";
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(test::package_status(404));
  console::Capture capture;
  check_for_updates_task(app_);
  const std::string message = "Failed to download update: `Download request failed with status: 404 Not Found`";
  // The first line comes from the run, which prints its own download failure; the second is added
  // by the task that started it.
  EXPECT_EQ(capture.err_text(), message + "\nUpdate check failed: " + message + "\n");
}

TEST_F(SelfUpdateTest, TheSkipSwitchSkipsEveryRunSilently) {
  struct Case {
    std::vector<std::string> arguments;
    bool skip;
  };
  // An argument has to match the switch as a whole and in its exact case. A value after an equals
  // sign, a leading blank or a trailing byte that is not valid UTF-8 makes it another argument,
  // and an empty list is allowed.
  const Case cases[] = {
      {{"qvl_launcher"}, false},
      {{"qvl_launcher", "--eqkxzs-iofwbp"}, true},
      {{"--eqkxzs-iofwbp"}, true},  // the program path counts too
      {{"qvl_launcher", "--patch-workers", "2", "--eqkxzs-iofwbp"}, true},
      {{"qvl_launcher", "--eqkxzs-iofwbp=1"}, false},
      {{"qvl_launcher", "--EQKXZS-IOFWBP"}, false},
      {{"qvl_launcher", " --eqkxzs-iofwbp"}, false},
      {{"qvl_launcher", "--eqkxzs-iofwbp\xff"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_update_flag_present(c.arguments), c.skip);

  settings_.arguments = {launcher_.string(), "--eqkxzs-iofwbp"};
  offer("0.22.13", signer_.sign(new_build()));
  // Run twice, to show that a skipped run leaves nothing behind that would silence or change the
  // next one.
  for (int run_number = 0; run_number < 2; ++run_number) {
    auto outcome = run();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.out, "Skipping update check (--eqkxzs-iofwbp flag)\n");
  }
  // Not even Checking is sent, so the page cannot tell that a run was started.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(feed_->checks().empty());
}

TEST_F(SelfUpdateTest, OverlappingStartsMakeOneRun) {
  offer("0.22.13", signer_.sign(new_build()));
  PackageReply held = in_pieces(new_build());
  // Keeps the first run in the middle of its download until release_hold(), so the second start is
  // certain to overlap it.
  held.hold_after_first_piece = true;
  feed_->serve_package(held);
  // Starts as a failure, so a thread that did not do its work cannot pass for a success. It is
  // declared before the thread that writes to it and therefore outlives it on every way out.
  Result<void> first = fail("not run");
  JoinedThread first_run([&] { first = run_self_update(*app_, settings_); });
  const std::string first_piece = downloading_in_three(new_build().size(), false).front();
  ASSERT_TRUE(app_->wait_for_event([&](const RecordedEvent& e) { return is_state(e, first_piece); }, 20s));

  // A second start during the download: it ends at once and sends nothing;
  // the page keeps getting the first run's events.
  EXPECT_TRUE(run_self_update(*app_, settings_));
  // Checking, Available and the first Downloading, all from the first run.
  EXPECT_EQ(states().size(), 3u);
  // Has to come before the join, which would otherwise wait for a download that is still held.
  feed_->release_hold();
  first_run.join();
  // Read only after the join, so the thread that writes the result has ended.
  EXPECT_TRUE(first);
  EXPECT_EQ(feed_->checks().size(), 1u);
  EXPECT_EQ(feed_->downloads().size(), 1u);
  auto seen = states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Checking"), 1);
  EXPECT_EQ(seen.back(), "Ready");

  // Once it has ended, the next start runs again.
  feed_->answer_check(204);
  EXPECT_TRUE(run_self_update(*app_, settings_));
  EXPECT_EQ(feed_->checks().size(), 2u);
}

TEST_F(SelfUpdateTest, InstallationWaitsUntilAPatchHasEnded) {
  // Far shorter than the 300 ms waited below, so the run looks at the game state many times while
  // the patch is still going on.
  settings_.patch_poll_interval = 10ms;
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  // Set before the run starts, so there is no moment in which the run could find the game idle and
  // install.
  set_game_state(*app_, Patching{Scanning{FetchingManifest{}}});
  Result<void> ran = fail("not run");
  JoinedThread update([&] { ran = run_self_update(*app_, settings_); });
  const std::string last_piece = downloading_in_three(new_build().size(), false).back();
  // The download goes on to its end during the patch; only the installation has to wait.
  ASSERT_TRUE(app_->wait_for_event([&](const RecordedEvent& e) { return is_state(e, last_piece); }, 20s));

  // Matches the Ready of the update alone, since is_state() also compares the event's name and the
  // game sends a Ready of its own.
  auto is_ready = [](const RecordedEvent& e) { return is_state(e, "Ready"); };
  EXPECT_FALSE(app_->wait_for_event(is_ready, 300ms)) << "installed while the patch ran";
  EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);
  set_game_state(*app_, Ready{"1.0.0"});
  // The result and the launcher's bytes may only be looked at once the run has ended.
  update.join();
  EXPECT_TRUE(ran);

  // The game state is stored before its event goes out, so the update's Ready
  // may reach the page just before the game's Ready: the two come from
  // different threads. What matters is that the install waited for the end
  // of the patch, which the wait above shows.
  std::vector<std::string> game_states;
  for (const auto& e : app_->events()) {
    if (e.name == kGameStateChanged) game_states.push_back(e.payload.dump());
  }
  EXPECT_EQ(game_states, (std::vector<std::string>{
                             R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"FetchingManifest"}}}})",
                             R"({"type":"Ready","data":{"version":"1.0.0"}})"}));
  auto seen = states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Ready"), 1);
  EXPECT_EQ(test::read_bytes(launcher_), new_build());
}

TEST_F(SelfUpdateTest, AFailedInstallationLeavesTheLauncherAndNoTemporaryFile) {
  // A folder where the executable should be: the rename over it fails.
  fs::path not_a_file = folder_ / "launcher_folder";
  fs::create_directory(not_a_file);
  // Built by hand because use_config() would pass launcher_, which is still the ordinary file. The
  // feed has to be paced by this application as well.
  app_ = std::make_shared<MemoryApp>(not_a_file, folder_ / "data", config_with(feed_->endpoint()));
  feed_->pace_by(app_);
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  auto outcome = run();
  // The install first puts the running launcher aside under this name, and that step already
  // fails, because the path is a folder. The number is the id of this process.
  const std::string message = "Failed to install update: cannot keep the running launcher as " +
                              (folder_ / (".launcher_folder.update-previous-" + std::to_string(::getpid()))).string() +
                              ": Is a directory (os error 21)";
  EXPECT_EQ(outcome.error, message);
  EXPECT_EQ(states().back(), "Error " + message);
  // Ready means the download is complete and verified, not that the update is installed, so an
  // Error can still follow it.
  EXPECT_EQ(states()[states().size() - 2], "Ready");
  EXPECT_EQ(app_->restarts(), 0);
  EXPECT_TRUE(fs::is_directory(not_a_file));
  // launcher_ still names `qvl_launcher`, so a file kept for `launcher_folder` would not match the
  // prefix and would be listed here, as the two share a parent folder.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(kept_builds().empty());
}

TEST_F(SelfUpdateTest, ASignedPackageThatCannotRunHereIsNotInstalled) {
  const std::string cannot_run = "Failed to install update: the update cannot run on this machine: ";
  // Starts from an image that passes and changes one field, so each refusal has a single cause.
  auto image = [](auto change) {
    test::ElfImage changed;
    change(changed);
    return changed.bytes();
  };
  struct Case {
    const char* name;
    std::string package;
    std::string reason;
  };
  // An ELF header for 64 bits is 64 bytes long, so 40 bytes hold its beginning only. A program
  // header takes 56 bytes; placed at 280, it would end at 336, beyond the 300 bytes of the image.
  // Machine 62 is x86-64 and 183 is AArch64.
  const Case cases[] = {
      {"a text file", "Release notes: faster patching\n", "it is not a Linux program (no ELF header)"},
      {"an empty file", "", "it is not a Linux program (no ELF header)"},
      {"a header cut short", headers_only().substr(0, 40), "it is not a Linux program (no ELF header)"},
      {"another processor", image([](test::ElfImage& e) { e.machine = EM_AARCH64; }),
       "it is built for another kind of processor (ELF class 2, byte order 1, machine 183; this launcher runs as "
       "class 2, byte order 1, machine 62)"},
      {"another word size", image([](test::ElfImage& e) { e.word_size = ELFCLASS32; }),
       "it is built for another kind of processor (ELF class 1, byte order 1, machine 62; this launcher runs as "
       "class 2, byte order 1, machine 62)"},
      {"another byte order", image([](test::ElfImage& e) { e.byte_order = ELFDATA2MSB; }),
       "it is built for another kind of processor (ELF class 2, byte order 2, machine 62; this launcher runs as "
       "class 2, byte order 1, machine 62)"},
      {"an object file", image([](test::ElfImage& e) { e.type = ET_REL; }),
       "it is not an executable program (ELF type 1)"},
      {"program headers beyond its end", image([](test::ElfImage& e) { e.program_headers_at = 280; }),
       "its ELF program headers are damaged"},
      {"no interpreter", image([](test::ElfImage& e) { e.interpreter.reset(); }),
       "it names no program interpreter, although a launcher build names one"},
      {"a missing interpreter", image([](test::ElfImage& e) { e.interpreter = "/lib64/ld-quorvale-x86-64.so.9"; }),
       "its program interpreter /lib64/ld-quorvale-x86-64.so.9 is missing: No such file or directory (os error 2)"},
      {"a folder as interpreter", image([](test::ElfImage& e) { e.interpreter = "/tmp"; }),
       "its program interpreter /tmp is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config(config_with(feed_->endpoint()));
    // Each package is properly signed, so the signature cannot be what stops it; the refusal has
    // to come from looking at the program itself.
    offer("0.22.13", signer_.sign(c.package));
    feed_->serve_package(test::package_in(c.package, {c.package.size()}, true));
    auto outcome = run();
    EXPECT_EQ(outcome.error, cannot_run + c.reason);
    EXPECT_EQ(states().back(), "Error " + cannot_run + c.reason);
    EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);
    EXPECT_EQ(app_->restarts(), 0);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(kept_builds().empty());
  }
}

// While it lives, this thread cannot write in `folder`: the folder is made
// read-only, and a thread of root, whom that does not stop, acts on files as
// nobody.
class NoWritesIn {
 public:
  explicit NoWritesIn(fs::path folder) : folder_(std::move(folder)) {
    // Done before the change of user, because nobody does not own the folder and could not change
    // its permissions.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    // On Linux this changes the user for file access only, and for the calling thread only;
    // leaving user 0 also takes away root's right to pass over file permissions. Other threads,
    // such as the feed's, keep theirs.
    if (::geteuid() == 0) ::setfsuid(kNobody);
  }
  ~NoWritesIn() {
    // The opposite order to the constructor: root has to be back before the permissions can be
    // changed. The effective user was not touched, so geteuid() still gives 0 here.
    if (::geteuid() == 0) ::setfsuid(0);
    fs::permissions(folder_, fs::perms::owner_all);
  }
  // A second object would undo the restriction when it is destroyed, while the first still counts
  // on it.
  NoWritesIn(const NoWritesIn&) = delete;
  NoWritesIn& operator=(const NoWritesIn&) = delete;
  // False where the system lets this thread write there all the same (a
  // root without the nobody user, say).
  bool holds() const {
    // A real attempt to create a file, since the permission bits alone do not say what this thread
    // may do. mkstemp() writes the final name over the six X, so it needs a buffer it can change.
    std::string probe = (folder_ / "probe_XXXXXX").string();
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  static constexpr uid_t kNobody = 65534;
  fs::path folder_;
};

TEST_F(SelfUpdateTest, AFolderThatCannotBeWrittenIsReportedOnceAndNothingIsDownloaded) {
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  const std::string refusal = "this user cannot write in the launcher's folder " + folder_.path().string() +
                              ": Permission denied (os error 13)";
  {
    NoWritesIn no_writes(folder_.path());
    // Leaving the test here still runs the destructor, so the folder gets its permissions back.
    if (!no_writes.holds()) GTEST_SKIP() << "this thread can write in any folder";
    auto first = run();
    EXPECT_EQ(first.error, "Failed to install update: " + refusal);
    // No Downloading state: the folder is tried before the package is fetched, so a package that
    // could not be installed costs no transfer.
    EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "Available 0.22.13", "Error " + *first.error}));
    EXPECT_EQ(first.out, "Update available: 0.22.13\n");
    EXPECT_EQ(first.err, *first.error + "\n");

    // The checks that follow every few minutes: the page is not told again.
    expect_refusal_passed_over(refusal);
  }
  EXPECT_TRUE(feed_->downloads().empty());
  EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);

  // Once the folder can be written, the next check installs.
  app_->clear_events();
  // Same application and same release as in the refused runs, so this refusal has to be judged
  // afresh at each check and must not stick to the release.
  EXPECT_FALSE(run().error);
  EXPECT_EQ(states().back(), "Ready");
  EXPECT_EQ(test::read_bytes(launcher_), new_build());
}

TEST_F(SelfUpdateTest, ALauncherRestartedForAnotherVersionDoesNotInstallThatReleaseAgain) {
  const std::string refusal =
      "Failed to install update: version 0.22.13 was installed, but the launcher it started is version 0.22.12: the "
      "release's package is not the version it names, so it is not installed again";
  feed_->serve_package(in_pieces(new_build()));
  // The version the launcher was restarted for. The application runs as 0.22.12, so the install of
  // 0.22.13 did not bring that version, and installing it again would only repeat the restart.
  settings_.restarted_for = "0.22.13";

  offer("0.22.13", signer_.sign(new_build()));
  auto first = run();
  EXPECT_EQ(first.error, refusal);
  EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "Available 0.22.13", "Error " + refusal}));
  EXPECT_EQ(first.err, refusal + "\n");

  app_->clear_events();
  auto later = run();
  EXPECT_FALSE(later.error);
  EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "NoUpdate"}));
  EXPECT_TRUE(later.err.starts_with("Update 0.22.13 not installed, as reported before: ")) << later.err;
  // Both runs are refused from the version numbers alone, before a download.
  EXPECT_TRUE(feed_->downloads().empty());

  // Another release is installed as usual; so is any release after a restart
  // into the version it was for.
  struct Case {
    const char* name;
    std::string restarted_for;
    std::string offered;
  };
  // In the first case 0.22.14 is offered, which is not the version that failed. In the second the
  // launcher was restarted for 0.22.12 and is 0.22.12, so that update worked and nothing is held
  // against 0.22.13.
  const Case cases[] = {{"a newer release", "0.22.13", "0.22.14"}, {"the version it was for", "0.22.12", "0.22.13"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.restarted_for = c.restarted_for;
    use_config(config_with(feed_->endpoint()));
    offer(c.offered, signer_.sign(build_of(c.offered)));
    feed_->serve_package(in_pieces(build_of(c.offered)));
    EXPECT_FALSE(run().error);
    EXPECT_EQ(states().back(), "Ready");
  }
}

TEST_F(SelfUpdateTest, APackageThatDoesNotStartAsItsVersionIsRefusedOnceAndNotDownloadedAgain) {
  const std::string failed = "Failed to install update: ";
  const std::string not_the_version = "the update is not the version it names: started with --version, it printed ";
  const std::string does_not_start = "the update does not start on this machine: started with --version, it ";
  struct Case {
    const char* name;
    std::string package;
    // Builds that end by themselves get a generous 60 s, so a slow machine does not turn them into
    // a timeout. Only the build that hangs has to use up its limit.
    std::chrono::milliseconds trial_start_limit;
    std::string refusal_start, refusal_end;
  };
  const Case cases[] = {
      {"a build of another version", build_of("0.22.12"), 60s,
       not_the_version + R"("0.22.12\n", where a build of version 0.22.13 prints "0.22.13\n")", ""},
      {"control characters around the version", test::stub_answering(QVL_LAUNCHER_STUB, "\x1b[2J0.22.13\r\n\a"), 60s,
       not_the_version + R"("\u{1b}[2J0.22.13\r\n\u{7}", where a build of version 0.22.13 prints "0.22.13\n")", ""},
      {"a build that needs a library this machine lacks",
       test::stub_answering(QVL_LAUNCHER_STUB_NEEDS_LIBRARY, "0.22.13\n"), 60s,
       does_not_start + R"(exited with status 127: "error while loading shared libraries: libqvl_stub_absent.so: )"
                        R"(cannot open shared object file: No such file or directory")",
       ""},
      // It never ends: the limit only decides how soon it is killed.
      {"a build that does not end", test::stub_answering(QVL_LAUNCHER_STUB, "hang"), 1s,
       does_not_start + "did not end within 1 s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_launcher(folder_ / c.name / "qvl_launcher");
    use_config(config_with(feed_->endpoint()));
    settings_.updater.trial_start_limit = c.trial_start_limit;
    offer("0.22.13", signer_.sign(c.package));
    feed_->serve_package(in_pieces(c.package));
    // Counts go on across the cases, as they share one feed.
    const std::size_t downloads = feed_->downloads().size();
    auto first = run();
    ASSERT_TRUE(first.error);
    // The smaller of the two lengths keeps substr() within the text, should the error be shorter
    // than the expected prefix.
    const std::string refusal = first.error->substr(std::min(failed.size(), first.error->size()));
    EXPECT_TRUE(first.error->starts_with(failed + c.refusal_start) && refusal.ends_with(c.refusal_end)) << refusal;
    // The message goes to the page and the terminal, where a raw escape or line break from the
    // package would act on the display or forge a line.
    EXPECT_EQ(refusal.find_first_of("\n\r\x1b\a"), std::string::npos) << refusal;
    // The trial start comes after Ready, so the page sees the whole download before it learns of
    // the refusal.
    EXPECT_EQ(states(), joined(joined({"Checking", "Available 0.22.13"}, downloading_in_three(c.package.size(), false)),
                               {"Ready", "Error " + *first.error}));
    EXPECT_EQ(first.err, *first.error + "\n");
    EXPECT_EQ(test::read_bytes(launcher_), kOldBuild);
    EXPECT_EQ(app_->restarts(), 0);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(kept_builds().empty());

    // Exactly one download for the first run; the helper below then checks that the later run adds
    // none.
    EXPECT_EQ(feed_->downloads().size(), downloads + 1);

    // The checks that follow every few minutes: neither shown nor downloaded again.
    expect_refusal_passed_over(refusal);
  }

  // A corrected upload of the same version is another release: it is tried.
  settings_.updater.trial_start_limit = 60s;
  // The launcher and application of the last case are kept on purpose: the version is the same as
  // the refused one, so the version alone must not decide what is passed over.
  app_->clear_events();
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  EXPECT_FALSE(run().error);
  EXPECT_EQ(states().back(), "Ready");
  EXPECT_EQ(test::read_bytes(launcher_), new_build());
}

TEST_F(SelfUpdateTest, ARestartThatFailsIsReportedOnceAndNotDownloadedAgain) {
  const std::string cannot_start =
      "cannot start " + launcher_.string() + ": Exec format error (os error 8); the previous launcher was put back";
  // The text is the test's own, so what is checked is its way through the run: after `Failed to
  // restart the launcher: ` the first time, and bare in the line of the later check.
  app_->fail_restarts_with(cannot_start);
  offer("0.22.13", signer_.sign(new_build()));
  feed_->serve_package(in_pieces(new_build()));
  auto first = run();
  EXPECT_EQ(first.error, "Failed to restart the launcher: " + cannot_start);
  EXPECT_EQ(states().back(), "Error Failed to restart the launcher: " + cannot_start);

  expect_refusal_passed_over(cannot_start);
  EXPECT_EQ(feed_->downloads().size(), 1u);
  // The failed attempt is counted, and the later check makes no second one.
  EXPECT_EQ(app_->restarts(), 1);
}

TEST_F(SelfUpdateTest, RedirectsLeadOnlyWhereTheFirstAddressMayGo) {
  auto redirect_to = [](const std::string& target) {
    return testing_support::ScriptStep{
        false, "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
  };
  const std::string refused = "the updater fetches only over https, not from ";

  testing_support::ScriptedServer to_plain_feed({redirect_to("http://updates.example.test/api/launcher/update")});
  // The first address is on loopback and allowed, so the refusal can only come from judging the
  // redirect's target as well.
  use_config(config_with(to_plain_feed.url("/api/launcher/update")));
  auto check = run();
  EXPECT_FALSE(check.error);
  EXPECT_EQ(states(), (std::vector<std::string>{"Checking", "NoUpdate"}));
  EXPECT_EQ(check.err, "Update check failed (continuing normally): " + refused +
                           "`http://updates.example.test/api/launcher/update`\n");

  testing_support::ScriptedServer to_plain_host({redirect_to("http://downloads.example.test/package")});
  // A relative target leads back to the same server, which redirects again, until the limit on
  // redirects ends the transfer.
  testing_support::ScriptedServer in_circles({redirect_to("/again")});
  // Leads to the real package on the feed's own loopback address, which the settings allow, so
  // this case goes through to an install.
  testing_support::ScriptedServer to_loopback({redirect_to(feed_->package_url())});
  struct Case {
    const char* name;
    std::string package_url;
    std::optional<std::string> error;  // none: installed
  };
  const Case cases[] = {
      {"to plain http beyond loopback", to_plain_host.url("/package"),
       "Failed to download update: " + refused + "`http://downloads.example.test/package`"},
      {"round in circles", in_circles.url("/package"), "Failed to download update: Maximum (10) redirects followed"},
      {"to plain http on loopback", to_loopback.url("/package"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_launcher(folder_ / c.name / "qvl_launcher");
    use_config(config_with(feed_->endpoint()));
    // Written out instead of using offer(), which would name the feed's own package address and
    // not the redirecting one.
    feed_->answer_check(200, release_json("0.22.13", c.package_url, signer_.sign(new_build())));
    feed_->serve_package(in_pieces(new_build()));
    auto outcome = run();
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(states().back(), c.error ? "Error " + *c.error : "Ready");
    EXPECT_EQ(test::read_bytes(launcher_), c.error ? kOldBuild : new_build());
  }
}

}  // namespace
}  // namespace qvl
