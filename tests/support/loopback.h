// Loopback servers for tests that download: a real HTTP server (cpp-httplib)
// and a raw TCP server that misbehaves below HTTP (closes at once, or accepts
// and never answers). Both listen on 127.0.0.1 on a free port and stop when
// destroyed. Also the socket set-up and the accepting listener behind them,
// for other test servers.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qvl::test {

// A TCP socket bound to 127.0.0.1 on a port the system chose, which goes to
// `port`; -1 when a step fails.
inline int bind_loopback_socket(int& port) {
  int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket_fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return socket_fd;
}

// A loopback port that was free a moment ago and has no listener.
inline int free_loopback_port() {
  int port = 0;
  int socket_fd = bind_loopback_socket(port);
  if (socket_fd >= 0) ::close(socket_fd);
  return port;
}

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  ~LoopbackHttp() { stop(); }

  httplib::Server& server() { return server_; }

  // Call after installing the handlers. `port` 0 takes any free port; another
  // port may be taken already, and then nothing listens (false).
  bool start(int port = 0) {
    // The library's own option is SO_REUSEPORT alone, with which a fixed port
    // stays refused while an earlier server's closed connections linger on it
    // (TIME_WAIT, for a minute), and which would let two servers share one.
    server_.set_socket_options([](socket_t socket_fd) {
      int yes = 1;
      ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    } else {
      return false;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that is not yet running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  bool listening() const { return thread_.joinable(); }
  int port() const { return port_; }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A socket listening on 127.0.0.1 on a free port, and one thread that hands
// each accepted connection to `serve`, which owns it. Stopping (or
// destruction) closes the listener and waits for the thread, so `serve` never
// runs afterwards.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int connection)> serve) : serve_(std::move(serve)) {
    listener_ = bind_loopback_socket(port_);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      serve_(connection);
    }
  }

  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Accepts connections; with `hold` it keeps them open without a byte of
// reply, otherwise it closes each at once (an empty reply).
class RawTcpServer {
 public:
  explicit RawTcpServer(bool hold) : hold_(hold) {}
  ~RawTcpServer() {
    listener_.stop();
    for (int connection : held_) ::close(connection);
  }
  std::string url(const std::string& path = "") const { return listener_.url(path); }
  int accepted() const { return accepted_.load(); }

 private:
  void take(int connection) {
    accepted_ += 1;
    if (hold_) {
      held_.push_back(connection);
    } else {
      ::close(connection);
    }
  }

  bool hold_;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  LoopbackListener listener_{[this](int connection) { take(connection); }};
};

}  // namespace qvl::test
