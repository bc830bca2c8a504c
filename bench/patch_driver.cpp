// qvl_patch_driver: runs the real patch job headless (the same run_patch_job
// the "patch" command starts, over an in-memory application handle) and
// prints what a user would feel: wall time, CPU time, peak resident size
// (all of it, and the anonymous part alone: mapped bundle pages are file
// pages the kernel can drop), bytes downloaded, the time until the work
// starts and the final state. A benchmark
// tool, not part of the launcher. Linux only: it reads rusage directly.
//
//   qvl_patch_driver --slug S --version V --manifest-url URL --chunks-url URL
//                    [--launcher-dir DIR] [--validate] [--patch-workers N] [--log FILE]
//
// The edition is installed to DIR/<slug>, launcher.db lives in DIR/appdata.
// Without --launcher-dir a temporary folder is used and removed at the end.
// The job's own console lines go to --log (default /dev/null) so they do not
// mix with the figures, which are printed as "name=value" lines on stdout.
// --patch-workers is read by the patcher itself from the process arguments.
// Exit code 0 when the job reported "patching_done", 1 when it did not, 2 on
// a usage error.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_data_dir.h"
#include "app/memory_app.h"
#include "game_state/game_state.h"
#include "patcher/patch_job.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: qvl_patch_driver --slug S --version V --manifest-url URL --chunks-url URL\n"
    "                        [--launcher-dir DIR] [--validate] [--patch-workers N] [--log FILE]\n";

struct DriverOptions {
  std::string slug;
  std::string version;
  std::string manifest_url;
  std::string chunks_url;
  std::string launcher_dir;  // empty: a temporary one
  std::string log_path = "/dev/null";
  bool validate = false;
};

std::optional<DriverOptions> parse_arguments(int argc, char** argv) {
  DriverOptions options;
  const std::map<std::string, std::string*> with_value = {
      {"--slug", &options.slug},
      {"--version", &options.version},
      {"--manifest-url", &options.manifest_url},
      {"--chunks-url", &options.chunks_url},
      {"--launcher-dir", &options.launcher_dir},
      {"--log", &options.log_path}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--validate") {
      options.validate = true;
    } else if (argument == "--patch-workers") {
      ++i;  // the patcher reads it from the process arguments
    } else if (argument.starts_with("--patch-workers=")) {
      continue;
    } else if (auto found = with_value.find(argument); found != with_value.end() && i + 1 < argc) {
      *found->second = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (options.slug.empty() || options.version.empty() || options.manifest_url.empty() ||
      options.chunks_url.empty()) {
    return std::nullopt;
  }
  return options;
}

// Forwards to a MemoryApp and notes when each kind of game state first
// appears, and the most bytes any Processing state reported as downloaded.
class TimedApp final : public qvl::AppHandle {
 public:
  explicit TimedApp(std::shared_ptr<qvl::MemoryApp> inner) : inner_(std::move(inner)) {}

  void emit(std::string_view event, const qvl::Json& payload) override {
    if (event == qvl::kGameStateChanged) note_state(payload);
    inner_->emit(event, payload);
  }
  qvl::Result<fs::path> executable_path() const override { return inner_->executable_path(); }
  qvl::Result<fs::path> app_data_dir() const override { return inner_->app_data_dir(); }
  void spawn(std::function<void()> task) override { inner_->spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> work, BlockingDone done) override {
    inner_->spawn_blocking(std::move(work), std::move(done));
  }
  const qvl::config::AppConfig& config() const override { return inner_->config(); }
  qvl::Result<void> restart() override { return inner_->restart(); }
  void exit(int code) override { inner_->exit(code); }

  // Seconds from `started` to the first state past fetching and planning:
  // what the user waits before any work (or the answer "up to date").
  double planning_seconds(Clock::time_point started) const {
    std::lock_guard lock(mutex_);
    if (!planning_ended_) return 0.0;
    return std::chrono::duration<double>(*planning_ended_ - started).count();
  }
  std::uint64_t downloaded_bytes() const {
    std::lock_guard lock(mutex_);
    return downloaded_bytes_;
  }
  // "phase@seconds" for the first state of each phase, in the order seen.
  std::string phase_starts(Clock::time_point started) const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [phase, at] : phase_starts_) {
      if (!text.empty()) text += ' ';
      text += fmt::format("{}@{:.3f}", phase, std::chrono::duration<double>(at - started).count());
    }
    return text;
  }
  qvl::Json last_state() const {
    std::lock_guard lock(mutex_);
    return last_state_;
  }

 private:
  static std::string phase_of(const qvl::Json& payload) {
    if (payload.value("type", "") != "Patching") return payload.value("type", "");
    const qvl::Json& phase = payload["data"]["phase"];
    // Fetching and planning are steps of the Scanning phase, told by their status.
    if (phase.value("phase", "") == "Scanning") return phase["progress"].value("status", "");
    return phase.value("phase", "");
  }

  void note_state(const qvl::Json& payload) {
    const auto now = Clock::now();
    const std::string phase = phase_of(payload);
    std::lock_guard lock(mutex_);
    last_state_ = payload;
    if (phase_starts_.empty() || phase_starts_.back().first != phase) phase_starts_.emplace_back(phase, now);
    const bool before_work = phase == "FetchingManifest" || phase == "PlanningWork";
    if (!before_work && !planning_ended_) planning_ended_ = now;
    if (phase == "Processing") {
      const qvl::Json& download = payload["data"]["phase"]["download"];
      downloaded_bytes_ = std::max(downloaded_bytes_, download.value("bytesCurrent", std::uint64_t{0}));
    }
  }

  std::shared_ptr<qvl::MemoryApp> inner_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> planning_ended_;
  std::vector<std::pair<std::string, Clock::time_point>> phase_starts_;
  std::uint64_t downloaded_bytes_ = 0;
  qvl::Json last_state_;
};

// The largest RssAnon of this process seen while it runs, read from
// /proc/self/status every few milliseconds.
class AnonymousMemorySampler {
 public:
  AnonymousMemorySampler() : thread_([this] { sample_until_stopped(); }) {}
  ~AnonymousMemorySampler() { stop(); }

  std::uint64_t stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_kib_;
  }

 private:
  static std::uint64_t anonymous_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("RssAnon:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return 0;
  }

  void sample_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      peak_kib_ = std::max(peak_kib_, anonymous_kib());
      woken_.wait_for(lock, std::chrono::milliseconds(5));
    }
    peak_kib_ = std::max(peak_kib_, anonymous_kib());
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::uint64_t peak_kib_ = 0;
  std::thread thread_;
};

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

fs::path make_temp_launcher_dir() {
  std::string pattern = (fs::temp_directory_path() / "qvl_patch_driver_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Sends the job's console lines to `path` while it runs; returns the saved
// standard output to put back, or -1 when nothing was redirected.
int redirect_stdout(const std::string& path) {
  std::fflush(stdout);
  const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (target < 0) return -1;
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(target, STDOUT_FILENO);
  ::close(target);
  return saved;
}

void restore_stdout(int saved) {
  if (saved < 0) return;
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_arguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool temporary = options->launcher_dir.empty();
  const fs::path launcher_dir = temporary ? make_temp_launcher_dir() : fs::path(options->launcher_dir);
  std::error_code error;
  fs::create_directories(launcher_dir / "appdata", error);
  if (launcher_dir.empty() || error) {
    fmt::print(stderr, "cannot prepare the launcher directory {}\n", launcher_dir.string());
    return 1;
  }
  qvl::set_app_data_dir(launcher_dir / "appdata");
  auto memory = std::make_shared<qvl::MemoryApp>(launcher_dir / "qvl_launcher", launcher_dir / "appdata");
  auto app = std::make_shared<TimedApp>(memory);
  qvl::PatchJob job{app,
                    (launcher_dir / options->slug).string(),
                    options->slug,
                    options->version,
                    options->manifest_url,
                    options->chunks_url,
                    options->validate};

  const int saved_stdout = redirect_stdout(options->log_path);
  AnonymousMemorySampler anonymous_memory;
  const auto started = Clock::now();
  qvl::run_patch_job(std::move(job));
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t peak_anonymous_kib = anonymous_memory.stop();
  restore_stdout(saved_stdout);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const bool done = !memory->events_named(qvl::kPatchingDone).empty();
  fmt::print("wall_s={:.3f}\n", wall);
  fmt::print("cpu_s={:.3f}\n", seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime));
  fmt::print("user_s={:.3f}\n", seconds_of(usage.ru_utime));
  fmt::print("sys_s={:.3f}\n", seconds_of(usage.ru_stime));
  fmt::print("peak_rss_kib={}\n", usage.ru_maxrss);
  fmt::print("peak_anon_kib={}\n", peak_anonymous_kib);
  fmt::print("bytes_downloaded={}\n", app->downloaded_bytes());
  fmt::print("planning_s={:.3f}\n", app->planning_seconds(started));
  fmt::print("phases={}\n", app->phase_starts(started));
  fmt::print("done={}\n", done ? "yes" : "no");
  fmt::print("final_state={}\n", app->last_state().dump());
  for (const auto& failure : memory->events_named(qvl::kPatchingError)) {
    fmt::print("error={}\n", failure.payload.dump());
  }
  std::fflush(stdout);

  app.reset();
  memory.reset();
  if (temporary) fs::remove_all(launcher_dir, error);
  return done ? 0 : 1;
}
