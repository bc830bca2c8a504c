// A loopback HTTP server for one packed edition: "/manifest.json" and
// "/chunks/<id>.bin" from a pack folder, with faults a test can switch on per
// bundle (held until released, answered 500, cut short, answered with other
// bytes), damage it can do to the first answer for every bundle (an endless
// run of zeros, one byte flipped), and a count of bundle requests. Listens
// on 127.0.0.1 on a free port; stops when destroyed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace qvl::e2e {

class EditionServer {
 public:
  // `port` 0 takes any free port; another port may be refused (listening() false).
  explicit EditionServer(std::filesystem::path pack_dir, int port = 0) : pack_dir_(std::move(pack_dir)) {
    httplib::Server& server = http_.server();
    // The launcher's local test server serves the manifest as "/local.manifest".
    for (const char* manifest_path : {"/manifest.json", "/local.manifest"}) {
      server.Get(manifest_path, [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(read(current_pack_dir() / "manifest.json"), "application/json");
      });
    }
    server.Get(R"(/chunks/([^/]+)\.bin)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_bundle(req.matches[1], res);
    });
    http_.start(port);
  }
  ~EditionServer() {
    release_all();
    http_.stop();
  }
  bool listening() const { return http_.listening(); }
  EditionServer(const EditionServer&) = delete;
  EditionServer& operator=(const EditionServer&) = delete;

  // Written the way the page may hand them over: a scheme in capitals is used
  // as given (only "http://" exactly is upgraded to https).
  std::string manifest_url() const { return base() + "/manifest.json"; }
  std::string chunks_url() const { return base() + "/chunks"; }

  void serve(std::filesystem::path pack_dir) {
    std::lock_guard lock(mutex_);
    pack_dir_ = std::move(pack_dir);
  }
  // Requests for bundles not in `passing` wait until release_all().
  void hold_all_but(std::set<std::string> passing) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    passing_ = std::move(passing);
  }
  // The first bundle requested gets through; every later one waits until
  // release_all(). Unlike a fixed bundle, the first one is taken whatever the
  // number of download workers.
  void hold_all_but_first() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    pass_first_ = true;
    passing_.clear();
  }
  std::string passed_bundle() {
    std::lock_guard lock(mutex_);
    return passing_.empty() ? std::string() : *passing_.begin();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_.notify_all();
  }
  void fail_bundle(const std::string& id) {
    std::lock_guard lock(mutex_);
    failing_.insert(id);
  }
  // Requests for bundle `id` get the bytes of the file `bytes_file` instead,
  // as a server mixing up its bundles would send them; an empty path ends it.
  void answer_bundle_with(const std::string& id, std::filesystem::path bytes_file) {
    std::lock_guard lock(mutex_);
    if (bytes_file.empty()) substitutes_.erase(id);
    else substitutes_[id] = std::move(bytes_file);
  }
  // How the first answer for each bundle is damaged, from now on.
  enum class Damage { None, EndlessZeros, OneByteFlipped };
  void damage_each_bundle_once(Damage damage) {
    std::lock_guard lock(mutex_);
    damage_ = damage;
    damaged_.clear();
  }
  int bundle_requests() const { return bundle_requests_.load(); }
  int held_requests() const { return held_requests_.load(); }

 private:
  std::string base() const { return "HTTP://127.0.0.1:" + std::to_string(http_.port()); }
  std::filesystem::path current_pack_dir() {
    std::lock_guard lock(mutex_);
    return pack_dir_;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void serve_bundle(const std::string& id, httplib::Response& res) {
    bundle_requests_ += 1;
    {
      std::unique_lock lock(mutex_);
      if (holding_ && pass_first_ && passing_.empty()) passing_.insert(id);
      if (holding_ && !passing_.contains(id)) {
        held_requests_ += 1;
        released_.wait(lock, [this] { return !holding_; });
      }
      if (failing_.contains(id)) {
        res.status = 500;
        res.set_content("bundle store unavailable", "text/plain");
        return;
      }
      if (auto substitute = substitutes_.find(id); substitute != substitutes_.end()) {
        res.set_content(read(substitute->second), "application/octet-stream");
        return;
      }
    }
    std::filesystem::path path = current_pack_dir() / "chunks" / (id + ".bin");
    if (!std::filesystem::exists(path)) {
      res.status = 404;
      return;
    }
    std::string bytes = read(path);
    switch (damage_for(id)) {
      case Damage::None: break;
      case Damage::EndlessZeros: serve_zeros(res); return;
      case Damage::OneByteFlipped: bytes[bytes.size() / 2] ^= 0x01; break;
    }
    res.set_content(std::move(bytes), "application/octet-stream");
  }

  Damage damage_for(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (damage_ == Damage::None || !damaged_.insert(id).second) return Damage::None;
    return damage_;
  }

  // Zeros without a length, until the client has what it wants and goes; a
  // client that never does is let go after far more than any bundle here.
  static void serve_zeros(httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string zeros(64u << 10, '\0');
      if (offset >= (256u << 20) || !sink.is_writable()) return false;
      return sink.write(zeros.data(), zeros.size());
    });
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::filesystem::path pack_dir_;
  bool holding_ = false;
  bool pass_first_ = false;
  std::set<std::string> passing_;
  std::set<std::string> failing_;
  std::map<std::string, std::filesystem::path> substitutes_;
  Damage damage_ = Damage::None;
  std::set<std::string> damaged_;  // bundles whose first answer was damaged
  std::atomic<int> bundle_requests_{0};
  std::atomic<int> held_requests_{0};
  test::LoopbackHttp http_;  // last: its thread answers from the members above
};

}  // namespace qvl::e2e
