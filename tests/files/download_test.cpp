/*
 * Runs download_with_retry, and the HttpClient beneath it, against servers the tests start
 * themselves, and checks the returned bytes, the error text, the retry lines on the console, the
 * byte counter and the number of requests. Normal replies come from an httplib server whose
 * handlers run on other threads, so state they share with a test is atomic. Broken or silent
 * replies come from scripted and raw TCP servers. A test usually registers its handlers, starts
 * the server, builds a client, opens a console capture where output matters, downloads, and reads
 * the captured text before asserting.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "files/download.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttp;
using test::RawTcpServer;

// Passed as the first retry delay, so tests with several retries wait milliseconds. The delay
// doubles from here: 5ms, 10ms, 20ms.
constexpr auto kShortDelay = 5ms;

// The stall limit and the abandon flag are fixed when the client is created, so a test that needs
// other values builds another client. The flag is handed over as a pointer and must outlive the
// client's use of it.
HttpClient make_client(std::chrono::milliseconds stall_timeout = 5s,
                       const std::atomic<bool>* abandon = nullptr) {
  auto client = HttpClient::create({5s, stall_timeout, abandon});
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

// Byte i is (i * 131 + 7) % 251, giving 7, 138, 18 and so on. 251 is prime, so the pattern repeats
// after 251 bytes and does not line up with power-of-two buffers; a lost, doubled or swapped block
// therefore changes the content.
std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
  return body;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(DownloadWithRetry, ReturnsTheWholeBodyAndCountsIt) {
  // 307217 bytes: the odd 17 keep the size off a 1024-byte boundary, so a lost tail would show.
  // The body is declared before the server because the handler holds a reference to it.
  const std::string body = pattern_body(300 * 1024 + 17);
  LoopbackHttp http;
  http.server().Get("/b.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  http.start();
  HttpClient client = make_client();
  std::atomic<std::uint64_t> counter{0};
  auto got = download_with_retry(client, http.url("/b.bin"), 3, nullptr, &counter, kShortDelay);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(as_text(*got), body);
  EXPECT_EQ(counter.load(), body.size());
}

TEST(DownloadWithRetry, TwoFailedRepliesThenSuccessPrintsTheLauncherDelays) {
  std::atomic<int> requests{0};
  LoopbackHttp http;
  http.server().Get("/b.bin", [&](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the old count, so the requests that see 0 and 1 get a 503 and the third,
    // seeing 2, gets the payload.
    if (requests.fetch_add(1) < 2) {
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
    res.set_content("payload", "application/octet-stream");
  });
  http.start();
  HttpClient client = make_client();
  const std::string url = http.url("/b.bin");
  console::Capture capture;
  // The delay argument is left out here, so the function's own default applies; the printed lines
  // below pin it at 500ms, doubled to 1s.
  auto got = download_with_retry(client, url, 3, nullptr, nullptr);
  std::string printed = capture.out_text();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(as_text(*got), "payload");
  EXPECT_EQ(printed, "Failed to read bytes from " + url + ", retrying in 500ms... (attempt 1/3)\n" +
                         "Failed to read bytes from " + url + ", retrying in 1s... (attempt 2/3)\n");
  // Three retries would allow four requests; success on the third must end the loop.
  EXPECT_EQ(requests.load(), 3);
}

// Every way an attempt can fail is retried up to the limit with the doubling
// delays, each retry announced on its own line, and the last failure gives the
// final error: no reply at all (a send failure), an error status, a reply
// short of the needed bytes, a body that stalls. None is ever returned as a
// body.
TEST(DownloadWithRetry, FailedAttemptsAreRetriedThenReported) {
  using testing_support::drop_connection;
  using testing_support::http_reply;
  using testing_support::ScriptedServer;
  using testing_support::ScriptStep;
  // The length matters: 50 is 0x32, the chunk size written as "32" in the chunked reply below.
  // Change one and the other must follow.
  const std::string fifty(50, 'x');
  const std::string not_a_bundle = "<html>not a bundle</html>";
  // The wording tells how far an attempt got: this one when no reply head came back, the next once
  // a reply had started but was unusable.
  constexpr const char* kSendFailure = "Failed to download";
  constexpr const char* kReadFailure = "Failed to read bytes from";
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;  // empty: a server that accepts and never answers
    std::chrono::milliseconds stall_timeout;
    std::uint32_t max_retries;
    // Without a value a body of whatever length will do; with 100, the 50-byte replies below count
    // as failures.
    std::optional<std::uint64_t> needed;
    const char* retry_line;
    std::string error;  // the whole final error, or its start when `error_is_prefix`
    // Set where the end of the message comes from the transport and is not pinned here.
    bool error_is_prefix = false;
    // When not empty, it is expected in parentheses at the end of the too-few-bytes errors.
    std::string_view needed_for = {};
  };
  // Each script holds one step although up to three requests reach it, so the cases rely on the
  // server repeating that step. The last case sends 10 of 100 announced bytes and then pauses
  // 1500ms, well past its 200ms stall limit.
  const Case cases[] = {
      {"connection closed without a reply", {drop_connection()}, 5s, 3, std::nullopt, kSendFailure,
       "Failed to download after 3 retries: ", true},
      {"server that never answers", {}, 150ms, 3, std::nullopt, kSendFailure,
       "Failed to download after 3 retries: ", true},
      {"status 404", {http_reply(404, "Not Found", not_a_bundle)}, 5s, 2, std::nullopt, kReadFailure,
       "Failed to read bytes after 2 retries: HTTP status 404 Not Found"},
      {"status 500", {http_reply(500, "Internal Server Error", not_a_bundle)}, 5s, 2, std::nullopt, kReadFailure,
       "Failed to read bytes after 2 retries: HTTP status 500 Internal Server Error"},
      {"status 599", {http_reply(599, "Whatever", not_a_bundle)}, 5s, 2, std::nullopt, kReadFailure,
       "Failed to read bytes after 2 retries: HTTP status 599 <unknown status code>"},
      {"closed early, no length", {ScriptStep{false, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + fifty, {}}}, 5s,
       1, 100, kReadFailure,
       "Failed to read bytes after 1 retries: the body ended after 50 bytes, before the 100 needed "
       "(bundle b1, file data/x.pak)",
       false, "bundle b1, file data/x.pak"},
      {"chunked, ended early",
       {ScriptStep{false,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n32\r\n" + fifty +
                       "\r\n0\r\n\r\n",
                   {}}},
       5s, 1, 100, kReadFailure,
       "Failed to read bytes after 1 retries: the body ended after 50 bytes, before the 100 needed"},
      {"announced short", {http_reply(200, "OK", fifty)}, 5s, 1, 100, kReadFailure,
       "Failed to read bytes after 1 retries: the reply announces 50 bytes, fewer than the 100 needed "
       "(bundle b1, file data/x.pak)",
       false, "bundle b1, file data/x.pak"},
      {"announced short, nothing said of what for", {http_reply(200, "OK", fifty)}, 5s, 1, 100, kReadFailure,
       "Failed to read bytes after 1 retries: the reply announces 50 bytes, fewer than the 100 needed"},
      {"body that stalls",
       {ScriptStep{false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'x'), 1500ms}}, 200ms, 0,
       std::nullopt, kReadFailure,
       "Failed to read bytes after 0 retries: Failed to read response: Transfer stalled: no data received for 200 ms"},
  };
  for (const auto& c : cases) {
    // Exactly one of the two servers is built per case, and it stays up until the end of the loop
    // body, after the request count is read.
    std::optional<ScriptedServer> scripted;
    std::optional<RawTcpServer> silent;
    if (c.script.empty()) {
      silent.emplace(/*hold=*/true);
    } else {
      scripted.emplace(c.script);
    }
    const std::string url = silent ? silent->url("/b.bin") : scripted->url("/b.bin");
    HttpClient client = make_client(c.stall_timeout);
    console::Capture capture;
    auto got = download_with_retry(client, url, c.max_retries, nullptr, nullptr, kShortDelay, c.needed, c.needed_for);
    std::string printed = capture.out_text();
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.error_is_prefix) {
      // rfind with position 0 can match only at the start, so this is a "starts with" test.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    std::string retry_lines;
    auto delay = kShortDelay;
    // Rebuilds the expected output: with 3 retries the delays are 5ms, 10ms and 20ms. With 0
    // retries the loop does not run, and nothing may have been printed.
    for (std::uint32_t retry = 1; retry <= c.max_retries; ++retry, delay *= 2) {
      retry_lines += fmt::format("{} {}, retrying in {}... (attempt {}/{})\n", c.retry_line, url, delay_text(delay),
                                 retry, c.max_retries);
    }
    EXPECT_EQ(printed, retry_lines) << c.name;
    int requests = silent ? silent->accepted() : scripted->requests();
    // The first attempt is not a retry, hence the one added: 3 retries make 4 requests.
    EXPECT_EQ(requests, static_cast<int>(c.max_retries) + 1) << c.name;
  }
}

// A body cut short is a read failure, and the bytes it brought are taken off
// the counter again: after any number of cut attempts the counter holds the
// bytes returned, never more (nothing when the download fails for good).
TEST(DownloadWithRetry, TruncatedBodyIsAReadFailureWhoseBytesAreTakenBack) {
  struct Case {
    const char* name;
    int cut_replies;
    std::uint32_t max_retries;
    bool succeeds;
  };
  // Nine cut replies are more than the two attempts one retry allows, so that case cannot succeed.
  // The other fails twice and gets a whole body on its third attempt.
  const Case cases[] = {
      {"cut every time", 9, 1, false},
      {"cut twice, then whole", 2, 3, true},
  };
  const std::string half = pattern_body(100 * 1024);
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    LoopbackHttp http;
    http.server().Get("/b.bin", [&](const httplib::Request&, httplib::Response& res) {
      bool cut = requests.fetch_add(1) < c.cut_replies;
      // The reply announces 204800 bytes and the provider sends 102400 per call. A cut reply stops
      // at offset 102400, leaving the client with half of what was announced. `cut` is captured by
      // value because the provider runs after the handler has returned and its locals are gone.
      res.set_content_provider(half.size() * 2, "application/octet-stream",
                               [&, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (cut && offset >= half.size()) return false;  // drop the connection
                                 sink.write(half.data(), half.size());
                                 return true;
                               });
    });
    http.start();
    HttpClient client = make_client();
    std::atomic<std::uint64_t> counter{0};
    console::Capture capture;
    auto got = download_with_retry(client, http.url("/b.bin"), c.max_retries, nullptr, &counter, kShortDelay);
    std::string printed = capture.out_text();
    // Holds for both cases, since each has at least one failed attempt followed by a retry.
    EXPECT_EQ(printed.rfind("Failed to read bytes from ", 0), 0u) << c.name;
    ASSERT_EQ(got.ok(), c.succeeds) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(got->size(), 2 * half.size()) << c.name;
      // The two cut attempts may have brought up to 102400 bytes each; had they stayed counted,
      // the total would exceed the 204800 returned.
      EXPECT_EQ(counter.load(), 2 * half.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().rfind("Failed to read bytes after 1 retries: Failed to read response: ", 0), 0u)
          << got.error();
      EXPECT_EQ(counter.load(), 0u) << c.name;
    }
  }
}

// The flag is already set on entry, so the check has to come before the first request, not just
// between attempts.
TEST(DownloadWithRetry, CancellationBeforeTheFirstAttemptSendsNothing) {
  std::atomic<int> requests{0};
  LoopbackHttp http;
  http.server().Get("/b.bin", [&](const httplib::Request&, httplib::Response& res) {
    requests += 1;
    res.set_content("x", "application/octet-stream");
  });
  http.start();
  HttpClient client = make_client();
  std::atomic<bool> cancel{true};
  auto got = download_with_retry(client, http.url("/b.bin"), 3, &cancel, nullptr, kShortDelay);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Download cancelled");
  EXPECT_EQ(requests.load(), 0);
}

// A body that trickles out one block at a time until the test lets it end.
struct SlowBody {
  // Set by the test thread and read on a server thread.
  std::atomic<bool> release{false};
  // The handler keeps `this`, so the SlowBody must outlive the server; declare it first.
  void serve(LoopbackHttp& http) {
    http.server().Get("/b.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         if (release) return false;
                                         std::string block(1024, 'z');
                                         sink.write(block.data(), block.size());
                                         std::this_thread::sleep_for(20ms);
                                         return true;
                                       });
    });
  }
};

TEST(DownloadWithRetry, CancellationDuringTheBodyEndsWithoutRetry) {
  SlowBody slow;
  LoopbackHttp http;
  slow.serve(http);
  http.start();
  HttpClient client = make_client();
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> counter{0};
  // Waits for the counter to leave zero, which proves body bytes have arrived, so the cancellation
  // lands inside the transfer and not before it.
  std::thread canceller([&] {
    while (counter.load() == 0) std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  console::Capture capture;
  auto got = download_with_retry(client, http.url("/b.bin"), 3, &cancel, &counter, kShortDelay);
  std::string printed = capture.out_text();
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  // Lets the body provider finish, so that the server can shut down when it goes out of scope.
  slow.release = true;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Download cancelled");
  // Cancellation is not a failed attempt: no retry is announced although three were allowed.
  EXPECT_EQ(printed, "");
}

TEST(DownloadWithRetry, AbandonedClientStopsAStalledTransfer) {
  RawTcpServer silent(/*hold=*/true);
  std::atomic<bool> abandon{false};
  // The 30s stall limit is far beyond the 50ms after which the flag is set, and no cancel flag is
  // passed below, so an early end can come only from `abandon`. The 5s bound at the end tells the
  // two apart.
  HttpClient client = make_client(30s, &abandon);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    abandon = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto got = download_with_retry(client, silent.url("/b.bin"), 3, nullptr, nullptr, kShortDelay);
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Download abandoned");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// However long the reply (here without end), only the needed bytes are kept
// and the transfer ends once they are in; a reply of exactly that length is
// read whole.
TEST(DownloadWithRetry, OnlyTheNeededBytesAreKeptHoweverLongTheReply) {
  constexpr std::size_t kNeeded = 1u << 20;
  constexpr std::size_t kGuard = 256u << 20;  // ends the reply where a test without the bound would stop
  const std::string block = pattern_body(64 * 1024);
  const std::string exact = pattern_body(kNeeded);
  std::atomic<std::size_t> endless_sent{0};
  LoopbackHttp http;
  http.server().Get("/endless.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      if (endless_sent >= kGuard) return false;
      endless_sent += block.size();
      // The result of the write is passed on, so the provider stops once the client has closed the
      // connection.
      return sink.write(block.data(), block.size());
    });
  });
  http.server().Get("/exact.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact, "application/octet-stream");
  });
  http.start();
  HttpClient client = make_client();

  std::atomic<std::uint64_t> counter{0};
  // With 0 retries the single attempt must succeed, so ending the transfer early on purpose has to
  // count as success and not as a broken read.
  auto endless = download_with_retry(client, http.url("/endless.bin"), 0, nullptr, &counter, kShortDelay, kNeeded);
  ASSERT_TRUE(endless.ok()) << endless.error();
  EXPECT_EQ(endless->size(), kNeeded);
  std::string expected;
  while (expected.size() < kNeeded) expected += block;
  // 16 blocks of 65536 bytes make exactly 1048576, so this trims nothing now; it keeps the
  // comparison right if the sizes change.
  expected.resize(kNeeded);
  // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary text.
  EXPECT_TRUE(as_text(*endless) == expected);
  EXPECT_EQ(counter.load(), kNeeded);
  // Staying under the guard shows that the client ended the transfer, not the handler's own stop.
  EXPECT_LT(endless_sent.load(), kGuard);

  // The boundary case: a reply exactly as long as needed is neither too short nor cut off.
  auto whole = download_with_retry(client, http.url("/exact.bin"), 0, nullptr, nullptr, kShortDelay, kNeeded);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(as_text(*whole), exact);
}

// No limit on a transfer's whole duration: one that takes several times the
// stall limit completes as long as no gap reaches that limit. The gaps are a
// twentieth of the limit, so a busy machine under a sanitizer cannot stretch
// one past it.
TEST(DownloadWithRetry, ASlowTransferThatKeepsMovingCompletes) {
  // 60 pieces with 50ms before each take at least 3s, three times the 1000ms stall limit set
  // below.
  constexpr int kPieces = 60;
  LoopbackHttp http;
  http.server().Get("/b.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= kPieces * 1024u) {
        // Marks the chunked body as properly ended; returning false here instead would break the
        // reply off.
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(50ms);
      std::string piece(1024, 's');
      return sink.write(piece.data(), piece.size());
    });
  });
  http.start();
  HttpClient client = make_client(/*stall_timeout=*/1000ms);
  console::Capture capture;
  // No retries, so a single false stall would fail the test instead of being hidden by a second
  // attempt.
  auto got = download_with_retry(client, http.url("/b.bin"), 0, nullptr, nullptr, kShortDelay);
  std::string printed = capture.out_text();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), kPieces * 1024u);
  EXPECT_EQ(printed, "");
}

TEST(DownloadWithRetry, DelaysPrintAsNumberAndUnit) {
  struct Case {
    std::chrono::milliseconds delay;
    const char* text;
  };
  // Below a second the text stays in milliseconds; from 1000ms on it is in seconds without
  // trailing zeros, so 1500ms gives "1.5s" and 1000ms gives "1s", not "1.0s".
  const Case cases[] = {{5ms, "5ms"}, {500ms, "500ms"}, {1000ms, "1s"}, {2000ms, "2s"},
                        {1500ms, "1.5s"}, {1250ms, "1.25s"}};
  for (const auto& c : cases) EXPECT_EQ(delay_text(c.delay), c.text);
}

}  // namespace
}  // namespace qvl
