// Private to the manifest module: one blocking HTTP GET whose response is read
// piece by piece, the way the manifest load consumes it (head first, then the
// body in bounded reads). One object serves one request on one connection.
// Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace qvl {

class HttpGet {
 public:
  // Builds the client; fails only when libcurl cannot provide one. The
  // request fails when its connection is not up within `connect_timeout`, or
  // when no byte arrives for `stall_timeout` (counted from the request).
  static Result<std::unique_ptr<HttpGet>> create(std::chrono::milliseconds connect_timeout,
                                                 std::chrono::milliseconds stall_timeout);
  ~HttpGet();
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  // Sends the request and waits for the head of the final response
  // (redirects followed). The error is the client's text for a request that
  // got no response.
  Result<void> send(const std::string& url);

  long status() const { return status_; }
  // The declared Content-Length; none when the response declares none.
  std::optional<std::uint64_t> declared_length() const;

  // Reads up to buffer.size() bytes of the body; 0 at its end. Once the
  // transfer has failed, every further read reports that failure again.
  Result<std::size_t> read(std::span<char> buffer);

  struct State;

 private:
  explicit HttpGet(std::unique_ptr<State> state);
  bool pump();  // moves the transfer on; false when it cannot move any more
  bool stalled() const;  // no byte for the stall time-out
  std::string failure_text() const;

  std::unique_ptr<State> state_;
  long status_ = 0;
};

}  // namespace qvl
