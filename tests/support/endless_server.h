// A loopback HTTP server whose every reply is a 200 with a body that never
// ends and declares no length: `prefix`, then `filler` bytes until the client
// goes away. Close-delimited (no Content-Length) or chunked, since libcurl
// reads the two differently. For the cap of a client that holds a body in
// memory. Listens on 127.0.0.1 on a free port; stops when destroyed.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/loopback.h"
#include "support/scripted_server.h"

namespace qvl::testing_support {

class EndlessServer {
 public:
  enum class Framing { CloseDelimited, Chunked };

  EndlessServer(Framing framing, std::string prefix, char filler)
      : framing_(framing), prefix_(std::move(prefix)), filler_(filler) {}

  std::string url(const std::string& path = "/manifest.json") const { return listener_.url(path); }
  int requests() const { return requests_; }

 private:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  void answer(int connection) {
    read_request_head(connection);
    ++requests_;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += framing_ == Framing::Chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    bool open = send_all(connection, head) && send_piece(connection, prefix_);
    const std::string filler(kPieceBytes, filler_);
    while (open) open = send_piece(connection, filler);
    ::close(connection);
  }

  bool send_piece(int connection, const std::string& bytes) {
    if (framing_ == Framing::CloseDelimited) return send_all(connection, bytes);
    return send_all(connection, fmt::format("{:x}\r\n", bytes.size())) && send_all(connection, bytes) &&
           send_all(connection, "\r\n");
  }

  Framing framing_;
  std::string prefix_;
  char filler_;
  std::atomic<int> requests_{0};
  test::LoopbackListener listener_{[this](int connection) { answer(connection); }};
};

}  // namespace qvl::testing_support
