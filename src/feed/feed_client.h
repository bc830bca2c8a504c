// FeedHttpClient: the news feed's HTTP client on libcurl. One client serves
// any number of threads at once; they share its DNS cache, TLS sessions and
// open connections. Each request has a total time-out, from its start
// (connecting included) to the end of its body, and reaches only http and
// https URLs, across redirects too, since the URL comes from the page.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl {

// The most a news feed body may hold; a longer one (or one without end) fails
// the fetch instead of growing the process without bound. Real feeds are a
// few hundred KiB at most.
inline constexpr std::size_t kFeedBodyLimit = 4u << 20;

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;  // the final response's first Content-Type
  std::string body;
};

class FeedHttpClient {
 public:
  // The error is the client's own text.
  static Result<std::unique_ptr<FeedHttpClient>> build(std::chrono::milliseconds total_timeout);
  ~FeedHttpClient();
  FeedHttpClient(const FeedHttpClient&) = delete;
  FeedHttpClient& operator=(const FeedHttpClient&) = delete;

  // GET `url` with `headers` ("Name: value") added to the client's defaults.
  // Any status is a response; the error is the client's text for a failed
  // connection, TLS, redirect, read or time-out, or a text of its own for a
  // body longer than kFeedBodyLimit.
  Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers) const;

  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };

  explicit FeedHttpClient(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}
  Result<void> share_caches();
  static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_shared(CURL*, curl_lock_data data, void* self);

  std::chrono::milliseconds total_timeout_;
  // One lock per kind of shared data; declared before the share so that it
  // outlives it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<CURLSH, ShareCleanup> share_;
};

// Holds at most one client, built on first use. Concurrent callers wait for
// one build; a failed build stores nothing, so the next caller tries again.
class FeedClientSlot {
 public:
  using Builder = std::function<Result<std::unique_ptr<FeedHttpClient>>()>;
  Result<FeedHttpClient*> get_or_build(const Builder& build);

 private:
  std::mutex mutex_;
  std::unique_ptr<FeedHttpClient> client_;
};

}  // namespace qvl
