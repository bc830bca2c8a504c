// What the download and assembly stages of one pipeline run share:
// SharedBundleState (the ready-bundle monitor, the game.db write lock, the
// cancellation flag and the bundle mapping cache) and the five
// PipelineCounters. Created once per run before the stage threads start;
// every member may be used from any thread of that run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "game_state/game_state.h"

namespace qvl {

// A whole bundle file mapped read-only; the assembly stage supplies the
// mapping and the cache shares it between workers.
class BundleMapping {
 public:
  virtual ~BundleMapping() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

enum class BundleWait {
  AllReady,
  Cancelled,
  DownloadsFailed,  // the download stage has ended without supplying them
};

class SharedBundleState {
 public:
  explicit SharedBundleState(CancelFlag cancel);

  // Inserts `bundle_id` into the ready set (a second insert changes nothing)
  // and wakes every waiter, under the set's mutex.
  void mark_bundle_ready(const std::string& bundle_id);

  // Tells waiters that no further bundle will arrive, so that a wait for a
  // bundle that is not in the set ends with DownloadsFailed.
  void mark_downloads_failed();

  // Waits until every id of `bundle_ids` is ready, testing the cancellation
  // flag before each wait of at most `per_wait`. Ready ids win over a
  // cancellation or failure seen at the same time only when all are present.
  BundleWait wait_for_bundles(const std::vector<std::string>& bundle_ids,
                              std::chrono::milliseconds per_wait = std::chrono::milliseconds(100));

  bool is_ready(const std::string& bundle_id) const;
  std::vector<std::string> ready_bundle_ids() const;

  // The mapping cache: look-ups share the lock, changes take it alone.
  std::shared_ptr<const BundleMapping> cached_mapping(const std::string& bundle_id) const;
  // The cached mapping of `bundle_id`; when there is none, `open_mapping`
  // runs under the write lock (so a bundle is mapped once however many
  // workers ask) and its mapping is cached. Its error is returned unchanged.
  using MappingOpener = std::function<Result<std::shared_ptr<const BundleMapping>>()>;
  Result<std::shared_ptr<const BundleMapping>> mapping_for(const std::string& bundle_id,
                                                           const MappingOpener& open_mapping);
  void drop_mapping(const std::string& bundle_id);
  std::size_t cached_mapping_count() const;

  // Held around one file's game.db transaction; guards no data.
  std::mutex& db_write_lock() { return db_write_lock_; }

  const CancelFlag& cancel() const { return cancel_; }

 private:
  mutable std::mutex ready_mutex_;
  std::condition_variable bundle_ready_;
  std::unordered_set<std::string> ready_bundles_;
  bool downloads_failed_ = false;

  std::mutex db_write_lock_;
  CancelFlag cancel_;

  mutable std::shared_mutex mmap_cache_lock_;
  std::unordered_map<std::string, std::shared_ptr<const BundleMapping>> mmap_cache_;
};

// Byte and file counters of one run: atomic additions by the stages, atomic
// reads by the progress reporter and the summary; never reset during a run.
// download_progress alone also goes down: the bytes of a failed download
// attempt are taken off it again, so it never passes the download total.
struct PipelineCounters {
  std::atomic<std::uint64_t> downloaded_bytes{0};   // whole bundles downloaded
  std::atomic<std::uint64_t> download_progress{0};  // every received block
  std::atomic<std::uint64_t> processed_bytes{0};    // sizes of files assembled and recorded
  std::atomic<std::uint64_t> assembled_bytes{0};    // chunk lengths as written
  std::atomic<std::uint64_t> files_done{0};         // files assembled and recorded
};

}  // namespace qvl
