// HttpClient: one blocking HTTP(S) client, the body pushed to a reader as it
// arrives; its transport is kept for many requests so that connections are
// reused. A client belongs to one thread at a time; a request runs to its end
// on the calling thread. The reader's callbacks run on that thread and never
// throw across libcurl. A request has no limit on its whole duration: a slow
// transfer that keeps moving runs to its end, one that stalls is ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "files/http_transport.h"

namespace qvl {

inline constexpr std::chrono::milliseconds kHttpConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kHttpStallTimeout = std::chrono::seconds(30);

struct HttpClientOptions {
  // Until the connection stands (TLS included).
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  // The longest time without a byte received (of the reply's head or body),
  // counted from the start of the request, before the request fails.
  std::chrono::milliseconds stall_timeout = kHttpStallTimeout;
  // When set to true by another thread, a running transfer is abandoned
  // promptly (its owner has stopped listening for the result).
  const std::atomic<bool>* abandon = nullptr;
};

// How the body of one reply is consumed; blocks arrive in order, each at most
// kHttpReadBlockBytes long.
struct HttpBodyReader {
  // Called once when the reply's headers are in, with the declared length
  // (0 when the reply declares none) and the status code.
  std::function<void(std::uint64_t declared_length, long status)> on_headers;
  // Asked before each block; false stops reading.
  std::function<bool()> keep_reading;
  std::function<void(std::string_view block)> on_block;
};

enum class HttpEnd {
  Complete,       // the whole body was read
  SendFailed,     // no reply came (connection, TLS, time-out or stall before headers)
  ReadFailed,     // the reply came but its body could not be read whole (a stall included)
  StoppedReading, // keep_reading said no
  Abandoned,      // the abandon flag was raised
};

struct HttpExchange {
  HttpEnd end = HttpEnd::Complete;
  long status = 0;     // the final reply's status; 0 when none came
  std::string error;   // the transfer error's text when it failed
};

inline constexpr std::size_t kHttpReadBlockBytes = 64 * 1024;

class HttpClient {
 public:
  static Result<HttpClient> create(const HttpClientOptions& options);

  // GET `url`, feeding the body to `reader`.
  HttpExchange get(const std::string& url, const HttpBodyReader& reader);

  bool abandoned() const;

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qvl
