#include "files/http_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/scripted_server.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testing_support::http_reply;
using testing_support::ScriptedServer;
using testing_support::ScriptStep;

// Records the heads the transport reports as final and the body it hands on.
class Recorder final : public HttpReplyReceiver {
 public:
  explicit Recorder(const HttpTransport& transport) : transport_(transport) {}
  bool on_final_head() override {
    final_statuses.push_back(transport_.status());
    return true;
  }
  bool on_body_piece(std::string_view piece) override {
    body.append(piece);
    return true;
  }

  std::vector<long> final_statuses;
  std::string body;

 private:
  const HttpTransport& transport_;
};

// Keeps the body up to a cap and refuses the piece that would pass it.
class CappedRecorder final : public HttpReplyReceiver {
 public:
  explicit CappedRecorder(std::uint64_t cap) : body(cap) {}
  bool on_body_piece(std::string_view piece) override {
    if (!body.fits(piece.size())) return false;
    body.append(piece);
    return true;
  }
  BoundedBody body;
};

std::unique_ptr<HttpTransport> make_transport(HttpTransportOptions options = {}) {
  options.connect_timeout = 5s;
  auto created = HttpTransport::create(options);
  EXPECT_TRUE(created.transport) << created.error.detail;
  return std::move(created.transport);
}

ScriptStep raw_reply(const std::string& bytes) { return ScriptStep{false, bytes, {}}; }

// Redirects libcurl follows and interim replies are never the final head;
// the final one is reported once, with its own status and Content-Length.
TEST(HttpTransport, ReportsOnlyTheFinalHeadOnce) {
  const std::string body = "the body";
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    long final_status;
    std::string body;
  };
  const Case cases[] = {
      {"redirect naming a Location",
       {raw_reply("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 3\r\nConnection: close\r\n\r\nold"),
        http_reply(200, "OK", body)},
       200, body},
      {"304 naming a Location is followed too",
       {raw_reply("HTTP/1.1 304 Not Modified\r\nLocation: /final\r\nConnection: close\r\n\r\n"),
        http_reply(200, "OK", body)},
       200, body},
      {"interim 100 Continue before the reply",
       {raw_reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n" +
                  body)},
       200, body},
      {"3xx without a Location is final", {http_reply(300, "Multiple Choices", body)}, 300, body},
      {"head without a body", {http_reply(204, "No Content", "")}, 204, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    auto transport = make_transport();
    Recorder recorder(*transport);
    ASSERT_EQ(transport->begin(server.url("/start"), recorder), CURLE_OK);
    EXPECT_EQ(transport->perform(), CURLE_OK) << c.name;
    EXPECT_EQ(recorder.final_statuses, std::vector<long>{c.final_status}) << c.name;
    EXPECT_EQ(recorder.body, c.body) << c.name;
    ASSERT_TRUE(transport->content_length_field()) << c.name;
    EXPECT_EQ(*transport->content_length_field(), " " + std::to_string(c.body.size()) + "\r\n") << c.name;
  }
}

// A receiver that refuses the piece passing its cap ends the transfer with a
// write error, having kept no byte beyond the cap; a body of exactly the cap
// arrives whole.
TEST(HttpTransport, ABodyPastItsCapEndsTheTransfer) {
  constexpr std::uint64_t kCap = 4096;
  struct Case {
    std::size_t body_size;
    CURLcode result;
  };
  const Case cases[] = {{kCap, CURLE_OK}, {kCap + 1, CURLE_WRITE_ERROR}, {20 * kCap, CURLE_WRITE_ERROR}};
  for (const auto& c : cases) {
    ScriptedServer server({http_reply(200, "OK", std::string(c.body_size, 'b'))});
    auto transport = make_transport();
    CappedRecorder recorder(kCap);
    ASSERT_EQ(transport->begin(server.url("/body"), recorder), CURLE_OK);
    EXPECT_EQ(transport->perform(), c.result) << c.body_size;
    EXPECT_LE(recorder.body.size(), kCap) << c.body_size;
    if (c.result == CURLE_OK) {
      EXPECT_EQ(recorder.body.size(), c.body_size);
    }
  }
}

// A server that accepts and never answers: the stall time-out ends the
// request, however long libcurl itself would wait.
TEST(HttpTransport, TheStallTimeOutEndsASilentRequest) {
  test::RawTcpServer silent(/*hold=*/true);
  HttpTransportOptions options;
  options.progress_stall_timeout = 200ms;
  auto transport = make_transport(options);
  Recorder recorder(*transport);
  ASSERT_EQ(transport->begin(silent.url("/silent"), recorder), CURLE_OK);
  EXPECT_EQ(transport->perform(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(transport->stalled());
  EXPECT_TRUE(recorder.final_statuses.empty());
}

// Step by step, the caller watches the stall clock itself: it runs from the
// request's start while nothing arrives.
TEST(HttpTransport, StepByStepTheIdleClockRunsWhileNothingArrives) {
  test::RawTcpServer silent(/*hold=*/true);
  HttpTransportOptions options;
  options.run_step_by_step = true;
  auto transport = make_transport(options);
  Recorder recorder(*transport);
  ASSERT_EQ(transport->begin(silent.url("/silent"), recorder), CURLE_OK);
  ASSERT_TRUE(transport->attach());
  auto hang_guard = std::chrono::steady_clock::now() + 60s;
  while (!transport->idle_at_least(200ms) && std::chrono::steady_clock::now() < hang_guard) {
    HttpStep step = transport->step();
    ASSERT_FALSE(step.finished);
    transport->wait_for_data(20ms);
  }
  EXPECT_TRUE(transport->idle_at_least(200ms));
  EXPECT_FALSE(transport->final_head_in());
  transport->detach();
}

TEST(HttpTransport, StatusAndStallTexts) {
  struct StatusCase {
    long status;
    const char* text;
  };
  const StatusCase statuses[] = {{200, "200 OK"},
                                 {304, "304 Not Modified"},
                                 {404, "404 Not Found"},
                                 {418, "418 I'm a teapot"},
                                 {599, "599 <unknown status code>"}};
  for (const auto& c : statuses) EXPECT_EQ(http_status_text(c.status), c.text);
  EXPECT_EQ(stall_error_text(200ms), "Transfer stalled: no data received for 200 ms");
  EXPECT_EQ(stall_error_text(30s), "Transfer stalled: no data received for 30 s");
}

}  // namespace
}  // namespace qvl
