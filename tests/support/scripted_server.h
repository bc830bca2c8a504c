// A loopback HTTP server that answers each connection with the next step of a
// script: drop the connection unanswered, or send given bytes (a whole reply,
// or a reply cut short) and close, or send them and hold the connection open
// without another byte until the server ends (a stalled reply). The last step
// repeats once the script ends. It exists for the faults a well-behaved
// server library will not produce.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace qvl::testing_support {

struct ScriptStep {
  bool drop = false;        // close without a reply
  std::string reply;        // bytes sent as they are
  std::chrono::milliseconds stall{0};  // wait after sending, before closing
};

// A `stall` that lasts until the server ends; the server meanwhile answers
// the next connection.
inline constexpr std::chrono::milliseconds kHoldOpen = std::chrono::milliseconds::max();

inline ScriptStep drop_connection() { return ScriptStep{true, {}, {}}; }

inline ScriptStep held_open(ScriptStep step) {
  step.stall = kHoldOpen;
  return step;
}

inline ScriptStep http_reply(int status, const std::string& reason, const std::string& body,
                             std::size_t declared_length) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  reply += "Content-Length: " + std::to_string(declared_length) + "\r\nConnection: close\r\n\r\n" + body;
  return ScriptStep{false, reply, {}};
}

inline ScriptStep http_reply(int status, const std::string& reason, const std::string& body) {
  return http_reply(status, reason, body, body.size());
}

// Reads up to the end of a request's head (or of the connection).
inline void read_request_head(int connection) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
}

// False once the client has gone.
inline bool send_all(int connection, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t put = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptStep> script) : script_(std::move(script)) {}
  ~ScriptedServer() {
    listener_.stop();
    for (int connection : held_) ::close(connection);
  }

  std::string url(const std::string& path = "/manifest.json") const { return listener_.url(path); }
  int requests() const { return requests_; }

 private:
  void answer(int connection) {
    read_request_head(connection);
    const ScriptStep& step = script_[std::min<std::size_t>(requests_, script_.size() - 1)];
    ++requests_;
    if (!step.drop) (void)send_all(connection, step.reply);
    if (step.stall == kHoldOpen) {
      held_.push_back(connection);
      return;
    }
    std::this_thread::sleep_for(step.stall);
    ::close(connection);
  }

  std::vector<ScriptStep> script_;
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // the listener's thread adds, the destructor closes once it has stopped
  test::LoopbackListener listener_{[this](int connection) { answer(connection); }};
};

}  // namespace qvl::testing_support
