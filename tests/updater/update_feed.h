// A stand-in update feed and package server on loopback for the self-update
// tests: it answers checks as told, records what each request asked with,
// and serves a package in pieces that really arrive one at a time (each piece
// goes out once the application has reported the one before), or holds the
// body after its first piece until released.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/memory_app.h"
#include "support/loopback.h"
#include "updater/update_state.h"

namespace qvl::test {

struct SeenRequest {
  std::string target;
  std::string current_version;
  std::string accept;
  std::string user_agent;
};

struct PackageReply {
  int status = 200;
  std::string bytes;
  std::vector<std::size_t> pieces;  // sizes in order; they add up to bytes.size()
  bool announce_length = false;     // Content-Length, else chunked without one
  bool hold_after_first_piece = false;
};

// `bytes` in pieces of the given sizes.
inline PackageReply package_in(std::string bytes, std::vector<std::size_t> pieces, bool announce_length) {
  PackageReply reply;
  reply.bytes = std::move(bytes);
  reply.pieces = std::move(pieces);
  reply.announce_length = announce_length;
  return reply;
}

inline PackageReply package_status(int status) {
  PackageReply reply;
  reply.status = status;
  return reply;
}

class UpdateFeed {
 public:
  UpdateFeed() {
    auto& server = http_.server();
    server.Get("/api/launcher/update", [this](const httplib::Request& request, httplib::Response& response) {
      std::function<void(std::size_t)> hook;
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        checks_.push_back(seen(request));
        number = checks_.size();
        hook = before_check_answer_;
      }
      if (hook) hook(number);
      std::lock_guard lock(mutex_);
      response.status = check_status_;
      if (!check_body_.empty()) response.set_content(check_body_, "application/json");
    });
    server.Get("/package", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      downloads_.push_back(seen(request));
      serve(response, package_);
    });
    http_.start();
  }
  ~UpdateFeed() {
    stopping_ = true;
    release_hold();
    http_.stop();
  }
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  std::string endpoint() const {
    return http_.url("/api/launcher/update?target={{target}}&current_version={{current_version}}");
  }
  std::string package_url() const { return http_.url("/package"); }

  // The application whose progress paces the pieces; set before a download.
  // Kept alive here: a reply still being sent may wait on it.
  void pace_by(std::shared_ptr<const MemoryApp> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }

  void answer_check(int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    check_status_ = status;
    check_body_ = std::move(body);
  }
  // Runs before each check is answered, with the check's number (1 for the
  // first); it may change the answer.
  void before_answering_check(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    before_check_answer_ = std::move(hook);
  }
  void serve_package(PackageReply reply) {
    std::lock_guard lock(mutex_);
    package_ = std::move(reply);
  }
  // Lets held bodies go on, now and from now on.
  void release_hold() {
    {
      std::lock_guard lock(mutex_);
      hold_released_ = true;
    }
    released_.notify_all();
  }
  std::vector<SeenRequest> checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  std::vector<SeenRequest> downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

 private:
  static SeenRequest seen(const httplib::Request& request) {
    return {request.get_param_value("target"), request.get_param_value("current_version"),
            request.get_header_value("Accept"), request.get_header_value("User-Agent")};
  }

  // Waits until the application has reported `bytes` downloaded; false when
  // it does not (its download ended), or the feed stops.
  bool app_reported(std::uint64_t bytes) const {
    std::shared_ptr<const MemoryApp> app;
    {
      std::lock_guard lock(mutex_);
      app = app_;
    }
    auto reported = [bytes](const RecordedEvent& event) {
      return event.name == kUpdateStateEvent && event.payload["status"] == "Downloading" &&
             event.payload["progress"]["downloaded"] == bytes;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app && !stopping_ && std::chrono::steady_clock::now() < deadline) {
      if (app->wait_for_event(reported, std::chrono::milliseconds(20))) return true;
    }
    return false;
  }

  // Writes the piece that starts at `offset`; false ends the reply early.
  bool write_piece(const PackageReply& reply, std::size_t offset, httplib::DataSink& sink) {
    std::size_t index = 0, start = 0;
    while (index < reply.pieces.size() && start < offset) start += reply.pieces[index++];
    if (index == reply.pieces.size() || start != offset) return false;
    if (index > 0 && !app_reported(offset)) return false;
    if (index == 1 && reply.hold_after_first_piece) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return hold_released_; });
    }
    sink.write(reply.bytes.data() + offset, reply.pieces[index]);
    if (!reply.announce_length && offset + reply.pieces[index] == reply.bytes.size()) sink.done();
    return true;
  }

  void serve(httplib::Response& response, const PackageReply& reply) {
    response.status = reply.status;
    if (reply.status != 200) return;
    if (reply.bytes.empty()) return response.set_content("", "application/octet-stream");
    if (reply.announce_length) {
      response.set_content_provider(reply.bytes.size(), "application/octet-stream",
                                    [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return write_piece(reply, offset, sink);
                                    });
    } else {
      response.set_chunked_content_provider("application/octet-stream",
                                            [this, reply](std::size_t offset, httplib::DataSink& sink) {
                                              return write_piece(reply, offset, sink);
                                            });
    }
  }

  std::shared_ptr<const MemoryApp> app_;
  std::atomic<bool> stopping_{false};
  LoopbackHttp http_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_released_ = false;
  int check_status_ = 204;
  std::function<void(std::size_t)> before_check_answer_;
  std::string check_body_;
  PackageReply package_;
  std::vector<SeenRequest> checks_;
  std::vector<SeenRequest> downloads_;
};

}  // namespace qvl::test
