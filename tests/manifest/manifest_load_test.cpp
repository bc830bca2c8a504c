// load_manifest against real loopback servers: the printed lines, the shared
// retry counter over send, read and decode failures, the cap on the body, and
// the failures that are not retried.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <sstream>
#include <thread>

#include "app/memory_app.h"
#include "common/console.h"
#include "game_state/game_state.h"
#include "manifest/manifest.h"
#include "support/endless_server.h"
#include "support/scripted_server.h"
#include "support/loopback.h"

namespace qvl {
namespace {

using testing_support::drop_connection;
using testing_support::EndlessServer;
using testing_support::held_open;
using testing_support::http_reply;
using testing_support::ScriptedServer;
using testing_support::ScriptStep;

const std::string kOneFileManifest =
    R"({"manifest":[{"path":"a.bin","file_hash":"","chunks":[{"offset":0,"length":4,"crc":"c",)"
    R"("bundle_offset":0,"length_in_bundle":13,"bundle_crc":"b1"}]}]})";
const std::string kNotUtf8 = "{\"manifest\":[{\"path\":\"\xff\xfe\"}]}";

// An httplib server on a free loopback port, run on its own thread.
using test::LoopbackHttp;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class ManifestLoad : public ::testing::Test {
 protected:
  // Runs a load with short pauses and a short stall limit; keeps its console lines.
  Result<std::vector<FileSpec>> load(const std::string& url) {
    ManifestFetchSettings settings;
    settings.retry_pause = std::chrono::milliseconds(5);
    settings.stall_timeout = std::chrono::milliseconds(stall_ms);
    settings.max_body_bytes = max_body_bytes;
    console::Capture capture;
    auto files = load_manifest(url, game_state_publisher(*app), settings);
    output = lines_of(capture.out_text());
    return files;
  }

  std::vector<std::string> attempt_lines() const {
    std::vector<std::string> attempts;
    for (const auto& line : output) {
      if (line.find("(attempt ") != std::string::npos) attempts.push_back(line);
    }
    return attempts;
  }

  std::shared_ptr<MemoryApp> app = std::make_shared<MemoryApp>("/nonexistent/qvl_launcher", "/nonexistent/data");
  std::vector<std::string> output;
  int stall_ms = 5000;
  std::uint64_t max_body_bytes = kMaxManifestBytes;
};

TEST_F(ManifestLoad, PrintsEveryStepAndPublishesFetchingManifest) {
  LoopbackHttp http;
  // 5,000,000 bytes declared: the size line drops the remainder (4 MB).
  std::string padded = R"({"pad":")" + std::string(5'000'000 - 10 - kOneFileManifest.size(), 'x') + "\"," +
                       kOneFileManifest.substr(1);
  ASSERT_EQ(padded.size(), 5'000'000u - 1);
  padded += ' ';
  http.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(padded, "application/json");
  });
  http.start();
  auto files = load(http.url("/m.json"));
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].chunks[0].bundle_crc, "b1");

  const char* expected[] = {
      "^Opening manifest at http://127\\.0\\.0\\.1:\\d+/m\\.json$",
      "^Downloading manifest\\.\\.\\.$",
      "^Manifest size: 4 MB$",
      "^Downloaded manifest in \\d+\\.\\d\\ds \\(5000000 bytes\\)$",
      "^Parsing manifest JSON\\.\\.\\.$",
      "^Parsed JSON in \\d+\\.\\d\\ds$",
      "^Building manifest structures\\.\\.\\.$",
      "^Built 1 file specs in \\d+\\.\\d\\ds$",
      "^Manifest loaded successfully in \\d+\\.\\d\\ds total$",
  };
  ASSERT_EQ(output.size(), std::size(expected)) << ::testing::PrintToString(output);
  for (std::size_t i = 0; i < output.size(); ++i) {
    EXPECT_TRUE(std::regex_match(output[i], std::regex(expected[i]))) << output[i];
  }
  auto events = app->events_named("game_state_changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, to_json(GameState{Patching{Scanning{FetchingManifest{}}}}));
}

TEST_F(ManifestLoad, WithoutDeclaredLengthPrintsSizeZero) {
  LoopbackHttp http;
  http.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write(kOneFileManifest.data(), kOneFileManifest.size());
      sink.done();
      return true;
    });
  });
  http.start();
  auto files = load(http.url("/m.json"));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_THAT(output, ::testing::Contains("Manifest size: 0 MB"));
}

TEST_F(ManifestLoad, StatusOutsideSuccessFailsAtOnceWithItsReason) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {503, "Failed to download manifest: HTTP 503 Service Unavailable"},
      {404, "Failed to download manifest: HTTP 404 Not Found"},
      {302, "Failed to download manifest: HTTP 302 Found"},  // no Location: not followed
      {599, "Failed to download manifest: HTTP 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    LoopbackHttp http;
    int requests = 0;
    http.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = c.status;
      res.set_content("busy", "text/plain");
    });
    http.start();
    auto files = load(http.url("/m.json"));
    ASSERT_FALSE(files.ok()) << c.status;
    EXPECT_EQ(files.error(), c.text);
    EXPECT_EQ(requests, 1) << c.status;
    EXPECT_TRUE(attempt_lines().empty()) << c.status;
  }
}

TEST_F(ManifestLoad, FollowsRedirects) {
  LoopbackHttp http;
  http.server().Get("/old.json", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/m.json"); });
  http.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(kOneFileManifest, "application/json");
  });
  http.start();
  auto files = load(http.url("/old.json"));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->size(), 1u);
}

// Scripted replies, and how the load ends: its result, the requests it made
// and its attempt lines. Send, read and decode failures draw on one counter
// of three retries, and each retry is a new request: a body cut short or
// stalled once arrives whole the second time. A reply that is not JSON is not
// retried.
TEST_F(ManifestLoad, ScriptedFailuresDrawOnOneRetryCounter) {
  const ScriptStep good = http_reply(200, "OK", kOneFileManifest);
  const ScriptStep not_utf8 = http_reply(200, "OK", kNotUtf8);
  const ScriptStep cut_short = http_reply(200, "OK", kOneFileManifest.substr(0, 20), kOneFileManifest.size());
  const ScriptStep stalled = held_open(cut_short);
  const ScriptStep html = http_reply(200, "OK", "<html><body>Maintenance</body></html>");
  const std::string send = "Failed to download manifest", decode = "Failed to decode manifest text",
                    read = "Failed to read manifest response";
  auto attempt = [](const std::string& what, int number) {
    return what + " (attempt " + std::to_string(number) + "/3): ";
  };
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;  // the last step repeats
    int stall_ms;
    std::string error_start;  // empty: the load succeeds
    int requests;
    std::vector<std::string> attempt_starts;
  };
  const Case cases[] = {
      {"three send failures, then the manifest", {drop_connection(), drop_connection(), drop_connection(), good},
       5000, "", 4, {attempt(send, 1), attempt(send, 2), attempt(send, 3)}},
      {"a fourth send failure ends the load", {drop_connection()}, 5000, send + " after 3 retries: ", 4,
       {attempt(send, 1), attempt(send, 2), attempt(send, 3)}},
      {"text that is not UTF-8 until the retries run out", {not_utf8}, 5000, decode + " after 3 retries: ", 4,
       {attempt(decode, 1), attempt(decode, 2), attempt(decode, 3)}},
      {"text that is not UTF-8, then the manifest", {not_utf8, good}, 5000, "", 2, {attempt(decode, 1)}},
      {"every kind of failure on one counter", {drop_connection(), not_utf8, cut_short}, 5000,
       read + " after 3 retries: ", 4, {attempt(send, 1), attempt(decode, 2), attempt(read, 3)}},
      {"a body cut short, then the manifest", {cut_short, good}, 5000, "", 2, {attempt(read, 1)}},
      {"a body that stalls, then the manifest", {stalled, good}, 500, "", 2, {attempt(read, 1)}},
      {"a body that stalls until the retries run out", {stalled}, 500, read + " after 3 retries: ", 4,
       {attempt(read, 1), attempt(read, 2), attempt(read, 3)}},
      {"HTML with status 200", {html}, 5000, "Failed to parse manifest JSON (got HTML or invalid JSON?): ", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    stall_ms = c.stall_ms;
    auto files = load(server.url());
    if (c.error_start.empty()) {
      ASSERT_TRUE(files.ok()) << files.error();
      EXPECT_EQ(files->size(), 1u);
    } else {
      ASSERT_FALSE(files.ok());
      EXPECT_THAT(files.error(), ::testing::StartsWith(c.error_start));
    }
    EXPECT_EQ(server.requests(), c.requests);
    auto attempts = attempt_lines();
    ASSERT_EQ(attempts.size(), c.attempt_starts.size()) << ::testing::PrintToString(attempts);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_THAT(attempts[i], ::testing::StartsWith(c.attempt_starts[i]));
    }
  }
}

TEST_F(ManifestLoad, NoServerListening) {
  std::string url;
  {
    ScriptedServer closed({drop_connection()});
    url = closed.url();
  }
  auto files = load(url);
  ASSERT_FALSE(files.ok());
  EXPECT_THAT(files.error(), ::testing::StartsWith("Failed to download manifest after 3 retries: "));
}

// No limit on the whole download: a manifest that trickles in for several
// times the stall limit loads as long as no gap reaches that limit.
TEST_F(ManifestLoad, SlowButSteadyBodyLoads) {
  LoopbackHttp http;
  http.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= kOneFileManifest.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return sink.write(kOneFileManifest.data() + offset, std::min<std::size_t>(10, kOneFileManifest.size() - offset));
    });
  });
  http.start();
  stall_ms = 250;
  auto files = load(http.url("/m.json"));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->size(), 1u);
  EXPECT_TRUE(attempt_lines().empty());
}

// A declared length far beyond memory is no reason to reserve it: the body is
// read as it comes, and here it ends short, as a read failure.
TEST_F(ManifestLoad, HugeDeclaredLengthReservesNoMemoryAndFailsAsARead) {
  ScriptedServer server({http_reply(200, "OK", kOneFileManifest, 9'223'372'036'854'775'807ull)});
  auto files = load(server.url());
  ASSERT_FALSE(files.ok());
  EXPECT_THAT(files.error(), ::testing::StartsWith("Failed to read manifest response after 3 retries: "));
  EXPECT_THAT(output, ::testing::Contains("Manifest size: 8796093022207 MB"));
}


// A body longer than the cap ends the load there, whatever the server says of
// its length: no retry (the server would send it again) and a text naming the
// cap. A body of exactly the cap loads.
TEST_F(ManifestLoad, BodyBeyondTheCapEndsTheLoadWithoutRetry) {
  const std::string over_one_mib = "Failed to download manifest: the manifest is larger than 1 MiB";
  max_body_bytes = 1024 * 1024;
  struct Case {
    const char* name;
    EndlessServer::Framing framing;
    std::string prefix;
    char filler;
  };
  const Case endless[] = {
      {"zeros until the connection closes", EndlessServer::Framing::CloseDelimited, "", '\0'},
      {"a JSON string without end, chunked", EndlessServer::Framing::Chunked, R"({"manifest":")", 'x'},
  };
  for (const Case& c : endless) {
    SCOPED_TRACE(c.name);
    EndlessServer server(c.framing, c.prefix, c.filler);
    auto files = load(server.url());
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error(), over_one_mib);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(attempt_lines().empty()) << ::testing::PrintToString(attempt_lines());
  }

  max_body_bytes = kOneFileManifest.size();
  ScriptedServer exactly_at_cap({http_reply(200, "OK", kOneFileManifest)});
  auto at_cap = load(exactly_at_cap.url());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();

  max_body_bytes = kOneFileManifest.size() - 1;
  ScriptedServer one_byte_over({http_reply(200, "OK", kOneFileManifest)});
  auto over = load(one_byte_over.url());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), fmt::format("Failed to download manifest: the manifest is larger than {} bytes",
                                      kOneFileManifest.size() - 1));
  EXPECT_EQ(one_byte_over.requests(), 1);
}

}  // namespace
}  // namespace qvl
