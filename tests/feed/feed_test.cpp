/*
 * Downloads feeds from a real HTTP server on the loopback interface and checks the decoded text or
 * the error that comes back. A test registers a reply for a path and calls fetch, which takes the
 * HTTP client from a slot, building it on first use, and then requests the address. The server
 * answers on threads of its own, so the registered replies and the recorded request headers are
 * guarded by a mutex. Further tests cover the slot itself: one build for concurrent first users,
 * and a new attempt after a failed one.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/memory_app.h"
#include "common/console.h"
#include "common/text.h"
#include "feed/feed.h"
#include "support/loopback.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// One canned answer. An empty optional means that the handler sets no such header, which is how
// the case without a Content-Type is made.
struct Reply {
  int status = 200;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<std::string> location;
};

Reply page(int status, std::optional<std::string> content_type, std::string body) {
  return Reply{status, std::move(content_type), std::move(body), std::nullopt};
}

// The target is sent as given, so a test can also point to an address that is not HTTP.
Reply redirect(int status, std::string location) { return Reply{status, std::nullopt, "", std::move(location)}; }

// A real HTTP server on 127.0.0.1 whose replies the test sets per path.
// "/slow" sends its headers at once and then one body byte every 20 ms;
// "/huge" sends 64 MiB as fast as it can, without announcing a length.
class FeedServer {
 public:
  FeedServer() {
    httplib::Server& server = http_.server();
    server.set_keep_alive_max_count(1);  // every reply closes its connection, so stop() is quick
    // A single route takes every GET path and answer() tells them apart. It is registered before
    // the server starts, so no request can arrive without a handler.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    http_.start();
  }
  // The flag is set before stopping because /slow has no end of its own; its provider sees the
  // flag at the next byte and gives up, so the server thread can finish.
  ~FeedServer() {
    stopping_ = true;
    http_.stop();
  }

  std::string url(const std::string& path) const { return http_.url(path); }
  // Can be called while the server runs; a second reply for the same path replaces the first.
  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Returns a copy made under the lock, so the caller can read it while the server handles further
  // requests.
  httplib::Headers last_headers() {
    std::lock_guard lock(mutex_);
    return last_headers_;
  }

 private:
  // The lock covers the lookup and the copying of the reply. The two streaming answers only
  // register a provider here, which the server calls after this function has returned, so a long
  // stream doesn't hold the mutex.
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    last_headers_ = req.headers;
    if (req.path == "/slow") return answer_slowly(res);
    if (req.path == "/huge") return answer_hugely(res);
    auto found = replies_.find(req.path);
    if (found == replies_.end()) {
      // An unregistered path gives status 500 without a body. fetch treats error pages as replies,
      // so a mistyped path shows up as empty text and not as a failed fetch.
      res.status = 500;
      return;
    }
    const Reply& reply = found->second;
    res.status = reply.status;
    res.body = reply.body;
    if (reply.content_type) res.set_header("Content-Type", *reply.content_type);
    if (reply.location) res.set_header("Location", *reply.location);
  }
  void answer_hugely(httplib::Response& res) {
    res.set_chunked_content_provider("text/xml", [this](size_t offset, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, '<');
      // The offset counts the bytes already sent, so the stream ends after 1024 blocks of 64 KiB,
      // which makes 64 MiB.
      if (offset >= (64u << 20)) {
        sink.done();
        return true;
      }
      // Returning false breaks the transfer off, either because the server is stopping or because
      // the client has closed the connection.
      return !stopping_ && sink.write(block.data(), block.size());
    });
  }
  void answer_slowly(httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      return !stopping_ && sink.write("x", 1);
    });
  }

  // Atomic because the test's thread sets it while providers on the server's threads read it
  // without the mutex.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  httplib::Headers last_headers_;
  test::LoopbackHttp http_;  // last: its thread answers from the members above
};

using test::free_loopback_port;

// Each test gets its own server and its own empty client slot, so no test depends on a client that
// another one built.
class FeedFetch : public ::testing::Test {
 protected:
  FeedServer server;
  FeedClientSlot slot;

  // The builder runs only while the slot is empty, so the timeout of the first successful build
  // holds for the rest of the test. A test that needs another timeout has to pass it with its
  // first fetch.
  Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    return fetch_rss_with(slot, [timeout] { return FeedHttpClient::build(timeout); }, url);
  }
};

// The charset of the header is used when it is known, UTF-8 when it is missing or unusable, and a
// byte order mark overrides both. Pages with status 404 or 500 are successful results here, since
// only the body is returned.
TEST_F(FeedFetch, BodyDecodedByItsCharset) {
  struct Case {
    const char* what;
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"ISO-8859-1 means windows-1252", page(200, "application/rss+xml; charset=ISO-8859-1", "\x80 caf\xE9"),
       "\xE2\x82\xAC caf\xC3\xA9"},
      {"no charset means UTF-8", page(200, "application/rss+xml", "caf\xC3\xA9"), "caf\xC3\xA9"},
      {"no Content-Type means UTF-8", page(200, std::nullopt, "caf\xC3\xA9"), "caf\xC3\xA9"},
      {"unknown label means UTF-8", page(200, "text/xml; charset=no-such-thing", "caf\xC3\xA9"), "caf\xC3\xA9"},
      {"unparsable Content-Type means UTF-8", page(200, "text/xml charset=latin1", "caf\xC3\xA9"), "caf\xC3\xA9"},
      {"UTF-8 mark beats the header", page(200, "text/xml; charset=windows-1251", "\xEF\xBB\xBF" "caf\xC3\xA9"),
       "caf\xC3\xA9"},
      {"UTF-16LE with its mark", page(200, "text/xml", std::string("\xFF\xFE<\x00\xE9\x00", 6)), "<\xC3\xA9"},
      {"UTF-16BE with its mark", page(200, "text/xml; charset=utf-8", std::string("\xFE\xFF\x00<\x00\xE9", 6)),
       "<\xC3\xA9"},
      {"malformed bytes become U+FFFD", page(200, "text/xml; charset=utf-8", "a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"404 page is the reply", page(404, "text/html", "<html>Not Found</html>"), "<html>Not Found</html>"},
      {"500 page is the reply", page(500, "text/html; charset=latin1", "\xE9"), "\xC3\xA9"},
      {"empty body", page(200, "application/rss+xml", ""), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own path, from /case0 upward, so no reply can be mistaken for that of
    // another case.
    std::string path = fmt::format("/case{}", n++);
    server.serve(path, c.reply);
    auto text = fetch(server.url(path));
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

// Counting to exactly 1 also rules out a second header of the same name, which the multimap of
// headers would keep next to the first. The server records the headers before it answers, so they
// are complete once fetch has returned.
TEST_F(FeedFetch, SendsAGetWithTheTwoHeaders) {
  server.serve("/feed", page(200, "text/xml", "<rss/>"));
  ASSERT_TRUE(fetch(server.url("/feed")).ok());
  httplib::Headers headers = server.last_headers();
  ASSERT_EQ(headers.count("User-Agent"), 1u);
  EXPECT_EQ(headers.find("User-Agent")->second, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  ASSERT_EQ(headers.count("Accept-Language"), 1u);
  EXPECT_EQ(headers.find("Accept-Language")->second, "en");
}

// A redirect is followed to its final page, but never out of HTTP: a server must not be able to
// make the launcher read a local file or use another protocol.
TEST_F(FeedFetch, FollowsRedirectsOnlyToHttp) {
  server.serve("/feed", page(200, "text/xml; charset=latin1", "\xE9"));
  server.serve("/moved", redirect(301, server.url("/feed")));
  server.serve("/to-file", redirect(302, "file:///etc/hostname"));
  server.serve("/to-ftp", redirect(302, "ftp://127.0.0.1/feed"));

  auto moved = fetch(server.url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, "\xC3\xA9");  // the charset of the final response counts
  for (const char* path : {"/to-file", "/to-ftp"}) {
    auto refused = fetch(server.url(path));
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_FALSE(refused.error().empty());
  }
}

// These addresses never lead to an HTTP response, so in contrast to a 404 page they have to come
// back as errors with a text.
TEST_F(FeedFetch, ClientErrorsAreRejections) {
  // Nothing listens on this port, so the connection is refused.
  int closed_port = free_loopback_port();
  struct Case {
    const char* what;
    std::string url;
    const char* expected_in_error;
  };
  const Case cases[] = {
      {"unreachable", fmt::format("http://127.0.0.1:{}/feed", closed_port), "connect"},
      {"file: scheme", "file:///etc/hostname", "file"},
      {"ftp: scheme", "ftp://127.0.0.1/feed", "ftp"},
      {"not a URL", "http://exa mple.com:/feed", ""},
      {"empty URL", "", ""},
      {"NUL inside", std::string("http://127.0.0.1/a\0b", 19), "NUL"},
  };
  for (const auto& c : cases) {
    auto result = fetch(c.url);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_FALSE(result.error().empty()) << c.what;
    EXPECT_TRUE(contains_ignoring_ascii_case(result.error(), c.expected_in_error)) << c.what << ": " << result.error();
  }
}

// The limit covers the whole request and isn't renewed by incoming data. A byte arrives about
// every 20 ms, so a limit of 300 ms on silence alone would never be reached. The generous upper
// bound leaves room for a slow machine.
TEST_F(FeedFetch, SlowBodyTimesOutFromTheStartOfTheRequest) {
  constexpr auto kTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto result = fetch(server.url("/slow"), kTimeout);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(contains_ignoring_ascii_case(result.error(), "timed out")) << result.error();
  EXPECT_GE(elapsed, kTimeout - 20ms);  // libcurl measures on its own, coarser clock
  EXPECT_LT(elapsed, kTimeout + 20s);  // the body has no end: without the limit no reply at all
}

// A body of exactly the limit is still accepted, and one past it fails. /huge announces no length,
// so the size has to be watched while the data comes in and can't be refused from the headers.
TEST_F(FeedFetch, ABodyPastTheLimitFailsInsteadOfFillingMemory) {
  server.serve("/at_limit", page(200, "application/rss+xml", std::string(kFeedBodyLimit, 'a')));
  auto at_limit = fetch(server.url("/at_limit"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kFeedBodyLimit);

  auto huge = fetch(server.url("/huge"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "The news feed is larger than 4 MiB");
}

TEST(FeedClient, TheProductWaitsTenSeconds) {
  EXPECT_EQ(kFeedTotalTimeout, 10s);
  auto client = feed_http_client();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ((*client)->total_timeout(), 10s);
  auto again = feed_http_client();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *client);  // built once, then kept
}

// The build takes 50 ms so that the second caller is likely to arrive while the first is still
// building. It has to wait for that client and share it; a second build would raise the counter to
// 2.
TEST(FeedClient, ConcurrentFirstUsesBuildOnce) {
  FeedClientSlot slot;
  std::atomic<int> builds{0};
  auto slow_build = [&builds] {
    ++builds;
    std::this_thread::sleep_for(50ms);
    return FeedHttpClient::build(1s);
  };
  auto first = std::async(std::launch::async, [&] { return slot.get_or_build(slow_build); });
  auto second = std::async(std::launch::async, [&] { return slot.get_or_build(slow_build); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(builds.load(), 1);
}

// A failure is returned and also printed to the error output, but not kept in the slot. The second
// fetch brings a working builder and succeeds with the same slot, so a passing problem doesn't
// block the feed until a restart.
TEST_F(FeedFetch, FailedClientBuildIsReportedAndRetried) {
  server.serve("/feed", page(200, "text/xml", "<rss/>"));
  auto broken = [] { return Result<std::unique_ptr<FeedHttpClient>>(fail("no TLS backend")); };
  console::Capture capture;
  auto failed = fetch_rss_with(slot, broken, server.url("/feed"));
  // The captured text is read before the checks, so that it holds only what the failed fetch
  // printed.
  std::string console = capture.err_text();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to create HTTP client: no TLS backend");
  EXPECT_EQ(console, "Failed to create HTTP client: no TLS backend\n");

  auto retried = fetch(server.url("/feed"));
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, "<rss/>");
}

}  // namespace
}  // namespace qvl
