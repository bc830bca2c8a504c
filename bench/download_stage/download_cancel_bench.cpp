// How soon the download stage returns once the cancellation flag is set while
// its one transfer hangs, with the launcher's own settings. The stage looks at
// the flag once per receive poll (100 ms), so each figure should stay within
// about one poll; 250 ms is the bound to compare with. The stage's own lines
// go to standard output between the figures.
//   ./download_cancel_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "patcher/download_stage.h"
#include "support/loopback.h"
#include "support/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bundle server whose one bundle never comes until released.
class HangingBundleServer {
 public:
  HangingBundleServer() {
    http_.server().Get(R"(/chunks/([^/]+)\.bin)", [this](const httplib::Request&, httplib::Response& res) {
      requested_ = true;
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      res.set_content("late", "application/octet-stream");
    });
    http_.start();
  }
  ~HangingBundleServer() {
    released_ = true;
    http_.stop();
  }
  std::string url() const { return http_.url("/chunks"); }
  bool requested() const { return requested_; }
  void release() { released_ = true; }

 private:
  qvl::test::LoopbackHttp http_;
  std::atomic<bool> requested_{false}, released_{false};
};

void CancelWhileATransferHangs(benchmark::State& state) {
  for (auto _ : state) {
    qvl::test::TempFolder folder("qvl_cancel_bench");
    const std::string bundles_dir = (folder.path() / ".bundles").string();
    std::filesystem::create_directories(bundles_dir);
    HangingBundleServer server;
    qvl::PatchPlan plan;
    plan.bundles_to_download.insert("hanging1");
    plan.bundle_files["hanging1"] = {0};
    plan.download_bytes = 4;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<qvl::SharedBundleState>(cancel);
    qvl::WorkerGroup workers;

    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      while (!server.requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled_at = Clock::now();
      cancel->store(true);
    });
    auto result = qvl::run_download_stage(plan, bundles_dir, server.url(), cancel,
                                          std::make_shared<qvl::PipelineCounters>(), shared, 1, workers,
                                          qvl::DownloadStageSettings{});
    const auto returned = Clock::now();
    canceller.join();
    server.release();
    workers.join_all();
    if (result || result.error_kind() != qvl::ErrorKind::Cancelled) {
      state.SkipWithError("the stage did not end as cancelled");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at).count());
  }
}

BENCHMARK(CancelWhileATransferHangs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
