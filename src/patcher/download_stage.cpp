#include "patcher/download_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <utility>

#include "files/download.h"
#include "files/file_write.h"
#include "files/http_client.h"
#include "patcher/bounded_channel.h"
#include "common/console.h"
#include "common/text.h"
#include "platform/directory.h"
#include "platform/memory.h"

namespace qvl {

namespace {

struct FetchedBundle {
  BundleId id;
  Bytes bytes;
};

using BundleChannel = BoundedChannel<FetchedBundle>;

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The list of ids still to fetch, shared by the workers.
struct DownloadQueue {
  std::mutex mutex;
  std::vector<BundleId> ids;

  std::optional<BundleId> take_last() {
    std::lock_guard lock(mutex);
    if (ids.empty()) return std::nullopt;
    BundleId id = std::move(ids.back());
    ids.pop_back();
    return id;
  }
};

// What a bundle to download must hold: every byte up to the end of the last
// range the plan reads from it, and what a reply short of them names.
struct BundleNeed {
  std::optional<std::uint64_t> bytes;  // none when the plan gives no size: the whole reply
  std::string needed_for;  // "bundle <id>, file <path of the first file that needs it>"
};
using BundleNeeds = std::unordered_map<BundleId, BundleNeed>;

// Manifest positions ascend along the plan's files, so a file is found by its position.
const FileTask* file_at(const PatchPlan& plan, ManifestPosition position) {
  auto found = std::lower_bound(plan.files.begin(), plan.files.end(), position,
                                [](const FileTask& file, ManifestPosition wanted) { return file.index < wanted; });
  return found != plan.files.end() && found->index == position ? &*found : nullptr;
}

BundleNeeds needs_of_downloads(const PatchPlan& plan) {
  BundleNeeds needs;
  for (const auto& id : plan.bundles_to_download) {
    BundleNeed& need = needs[id];
    if (auto size = plan.bundle_sizes.find(id); size != plan.bundle_sizes.end()) need.bytes = size->second;
    const FileTask* first_file = nullptr;
    if (auto files = plan.bundle_files.find(id); files != plan.bundle_files.end() && !files->second.empty()) {
      first_file = file_at(plan, files->second.front());
    }
    need.needed_for = first_file ? fmt::format("bundle {}, file {}", id, first_file->spec.path)
                                 : fmt::format("bundle {}", id);
  }
  return needs;
}

// What one download worker owns and shares.
struct DownloadWorker {
  std::size_t index = 0;
  std::shared_ptr<HttpClient> client;
  std::string chunks_url;
  std::uint64_t bundle_total = 0;
  std::shared_ptr<const BundleNeeds> bundle_needs;
  std::shared_ptr<DownloadQueue> queue;
  std::shared_ptr<BundleChannel::Sender> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> completed;
  std::shared_ptr<PipelineCounters> counters;
  CancelFlag cancel;
  DownloadStageSettings settings;
};

Result<void> download_worker(DownloadWorker& worker) {
  for (;;) {
    if (worker.cancel->load()) return fail_cancelled(kWorkerCancelled);
    auto id = worker.queue->take_last();
    if (!id) return success();
    std::string url = fmt::format("{}/{}.bin", worker.chunks_url, *id);
    std::optional<std::uint64_t> needed;
    std::string_view needed_for;
    if (auto need = worker.bundle_needs->find(*id); need != worker.bundle_needs->end()) {
      needed = need->second.bytes;
      needed_for = need->second.needed_for;
    }
    auto body = download_with_retry(*worker.client, url, worker.settings.max_retries,
                                    worker.cancel.get(), &worker.counters->download_progress,
                                    worker.settings.first_retry_delay, needed, needed_for);
    if (!body) return std::move(body).take_error();
    std::uint64_t size = body->size();
    std::uint64_t done = worker.completed->fetch_add(1) + 1;
    console::out(fmt::format("  [Worker {}] Downloaded bundle {} ({} MB, {}/{} bundles)", worker.index,
                             short_bundle_id(*id), mebibytes(size), done, worker.bundle_total));
    worker.counters->downloaded_bytes.fetch_add(size);
    if (auto sent = worker.sender->send({std::move(*id), std::move(*body)}); !sent) {
      return fail(fmt::format("Failed to send bundle to storage: {}", sent.error()));
    }
  }
}

// On an early or failed return: abandon the transfers of workers still
// running and end the waits of assembly workers for bundles that will not come.
class StageStopGuard {
 public:
  StageStopGuard(std::shared_ptr<std::atomic<bool>> stopping, SharedBundleState& shared)
      : stopping_(std::move(stopping)), shared_(shared) {}
  ~StageStopGuard() {
    if (succeeded_) return;
    stopping_->store(true);
    shared_.mark_downloads_failed();
  }
  void succeeded() { succeeded_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> stopping_;
  SharedBundleState& shared_;
  bool succeeded_ = false;
};

void mark_cached_bundles(const PatchPlan& plan, SharedBundleState& shared) {
  for (const auto& id : plan.cached_bundles) mark_bundle_ready(shared, id);
  if (!plan.cached_bundles.empty()) {
    console::out(fmt::format("Marked {} cached bundles as available for assembly", plan.cached_bundles.size()));
  }
}

std::uint64_t files_needing(const PatchPlan& plan, const BundleId& id) {
  auto found = plan.bundle_files.find(id);
  return found == plan.bundle_files.end() ? 0 : found->second.size();
}

// A bundle written under its temporary name, on its way to the disk. The
// writer starts the next bundle before it waits for this one, so the disk
// always has the next one to write; assembly sees a bundle only once it is
// on the disk under its final name.
struct StoringBundle {
  BundleId id;
  platform::PendingFile file;
};

Result<StoringBundle> begin_storing(const Result<platform::Directory>& bundles, const FetchedBundle& bundle) {
  if (!bundles) return fail(fmt::format("Failed to write bundle {} to disk: {}", bundle.id, bundles.error()));
  auto begun = begin_file_via_temp(*bundles, bundle.id + kBundlePartSuffix, bundle.bytes);
  if (!begun) return fail(fmt::format("Failed to write bundle {} to disk: {}", bundle.id, begun.error()));
  return StoringBundle{bundle.id, std::move(*begun)};
}

Result<void> finish_storing(const platform::Directory& bundles, StoringBundle& bundle) {
  auto written = finish_file_via_temp(bundles, bundle.file, bundle.id + ".bin", bundle.id + kBundlePartSuffix);
  if (!written) return fail(fmt::format("Failed to write bundle {} to disk: {}", bundle.id, written.error()));
  return success();
}

// The stage thread's side of the channel: the bundles directory, the bundle
// being written (at most one) and what the progress lines count.
struct BundleStore {
  const Result<platform::Directory>& bundles;
  SharedBundleState& shared;
  const PipelineCounters& counters;
  std::uint64_t bundle_total = 0;
  std::uint64_t download_bytes = 0;
  std::int32_t stored = 0;
  std::optional<StoringBundle> storing;

  // Waits for the bundle being written to reach the disk, then announces it.
  Result<void> finish_storing_current() {
    if (!storing) return success();
    // Only a bundle begun in an open bundles directory is ever storing.
    if (auto written = finish_storing(*bundles, *storing); !written) return written;
    mark_bundle_ready(shared, storing->id);
    stored += 1;
    console::out(fmt::format("    Stored bundle {} to disk ({}/{} bundles, {} MB / {} MB)",
                             short_bundle_id(storing->id), stored, bundle_total,
                             mebibytes(counters.downloaded_bytes.load()), mebibytes(download_bytes)));
    storing.reset();
    return success();
  }
};

// Writes every bundle the workers send until they have all let go of the
// channel, one bundle always on its way to the disk while the next is begun.
Result<void> store_fetched_bundles(BundleChannel::Receiver& receiver, BundleStore& store, const CancelFlag& cancel,
                                   std::chrono::milliseconds receive_poll) {
  for (;;) {
    if (cancel->load()) {
      // A bundle already received is still stored: the next run need not fetch it.
      (void)store.finish_storing_current();
      return fail_cancelled(operation_cancelled_error());
    }
    FetchedBundle bundle;
    // With a bundle on its way to the disk, the next is taken only if it is
    // there already; otherwise that one is finished before waiting.
    auto received = receiver.receive_for(bundle, store.storing ? std::chrono::milliseconds(0) : receive_poll);
    if (received == BundleChannel::Received::Disconnected) break;
    if (received == BundleChannel::Received::TimedOut) {
      if (auto finished = store.finish_storing_current(); !finished) return finished;
      continue;
    }
    auto begun = begin_storing(store.bundles, bundle);
    if (!begun) return std::move(begun).take_error();
    if (auto finished = store.finish_storing_current(); !finished) return finished;
    store.storing = std::move(*begun);
  }
  return store.finish_storing_current();
}

// The first worker, in start order, that did not succeed decides the result.
Result<void> join_download_workers(WorkerGroup& workers) {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    WorkerReport report = workers.join(i);
    switch (report.end) {
      case WorkerEnd::Succeeded: continue;
      case WorkerEnd::Panicked: return fail(fmt::format("Download worker {} panicked", i));
      case WorkerEnd::Cancelled: return fail_cancelled(operation_cancelled_error());
      case WorkerEnd::Failed:
      case WorkerEnd::Stopped: return fail(fmt::format("Download worker {} failed: {}", i, report.error));
    }
  }
  return success();
}

}  // namespace

std::string operation_cancelled_error() { return kOperationCancelled; }

std::string short_bundle_id(const BundleId& bundle_id) { return bundle_id.substr(0, 8); }

void mark_bundle_ready(SharedBundleState& shared, const BundleId& bundle_id) {
  shared.mark_bundle_ready(bundle_id);
}

std::vector<BundleId> prioritized_bundles(const PatchPlan& plan) {
  std::vector<std::pair<std::uint64_t, BundleId>> counted;
  counted.reserve(plan.bundles_to_download.size());
  for (const auto& id : plan.bundles_to_download) counted.emplace_back(files_needing(plan, id), id);
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<BundleId> ids;
  ids.reserve(counted.size());
  for (auto& entry : counted) ids.push_back(std::move(entry.second));
  return ids;
}

Result<void> run_download_stage(const PatchPlan& plan, const std::string& bundles_dir,
                                const std::string& chunks_url, const CancelFlag& cancel,
                                std::shared_ptr<PipelineCounters> counters,
                                std::shared_ptr<SharedBundleState> shared,
                                std::size_t worker_count, WorkerGroup& workers,
                                const DownloadStageSettings& settings) {
  mark_cached_bundles(plan, *shared);
  if (plan.bundles_to_download.empty()) {
    console::out("\n=== Phase 2: Bundle Download ===");
    console::out("All bundles already cached - skipping download phase!");
    return success();
  }
  // Bundle bodies are large and short-lived: each must go back to the system
  // when stored, or the process grows with the edition instead of staying
  // within the workers' and the channel's bundles.
  platform::return_large_blocks_to_system(kLargeBlockThreshold);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  StageStopGuard stop_guard(stopping, *shared);
  // A directory that cannot be opened fails the first write, as writing there would.
  const auto bundles = platform::Directory::open_real(bundles_dir);
  auto bundle_needs = std::make_shared<const BundleNeeds>(needs_of_downloads(plan));

  console::out("\n=== Phase 2: Bundle Download (Parallel) ===");
  auto start = std::chrono::steady_clock::now();
  auto queue = std::make_shared<DownloadQueue>();
  queue->ids = prioritized_bundles(plan);
  console::out(fmt::format("Prioritized bundles: most-shared unlocks {} files, least-shared unlocks {} files",
                           files_needing(plan, queue->ids.front()), files_needing(plan, queue->ids.back())));

  const std::uint64_t bundle_total = plan.bundles_to_download.size();
  auto [sender, receiver] = BundleChannel::open(kBundleChannelCapacity);
  auto completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  console::out(fmt::format("Downloading {} bundles ({} MB) with {} workers...", bundle_total,
                           mebibytes(plan.download_bytes), worker_count));

  for (std::size_t i = 0; i < worker_count; ++i) {
    auto client = HttpClient::create({settings.connect_timeout, settings.stall_timeout, stopping.get()});
    if (!client) return fail(fmt::format("Failed to create HTTP client: {}", client.error()));
    auto worker = std::make_shared<DownloadWorker>(DownloadWorker{
        i, std::make_shared<HttpClient>(std::move(*client)), chunks_url, bundle_total, bundle_needs, queue,
        std::make_shared<BundleChannel::Sender>(sender.clone()), completed, counters, cancel,
        settings});
    // The worker keeps `stopping` alive: its client watches that flag.
    auto started = workers.start([worker, stopping] {
      auto result = download_worker(*worker);
      worker->sender->release();
      return result;
    });
    if (!started) return fail(fmt::format("Failed to start download worker {}: {}", i, started.error()));
  }
  sender.release();

  BundleStore store{bundles, *shared, *counters, bundle_total, plan.download_bytes, 0, std::nullopt};
  if (auto all_stored = store_fetched_bundles(receiver, store, cancel, settings.receive_poll); !all_stored) {
    return all_stored;
  }

  if (auto joined = join_download_workers(workers); !joined) return joined;
  double seconds = seconds_since(start);
  console::out(fmt::format("Downloaded and stored {} bundles in {:.2f}s ({:.2f} bundles/sec)", store.stored, seconds,
                           static_cast<double>(completed->load()) / seconds));
  stop_guard.succeeded();
  return success();
}

}  // namespace qvl
