/*
 * Keeps two independent sets of state for the threads of a run. A mutex and a condition variable
 * guard the ready ids and the failure flag, while a reader-writer lock guards the mappings. No
 * method here takes both locks, so neither order of locking matters.
 */
#include "patcher/shared_state.h"

#include <utility>

namespace qvl {

SharedBundleState::SharedBundleState(CancelFlag cancel) : cancel_(std::move(cancel)) {}

void SharedBundleState::mark_bundle_ready(const std::string& bundle_id) {
  std::lock_guard lock(ready_mutex_);
  ready_bundles_.insert(bundle_id);
  bundle_ready_.notify_all();
}

void SharedBundleState::mark_downloads_failed() {
  std::lock_guard lock(ready_mutex_);
  downloads_failed_ = true;
  bundle_ready_.notify_all();
}

BundleWait SharedBundleState::wait_for_bundles(const std::vector<std::string>& bundle_ids,
                                               std::chrono::milliseconds per_wait) {
  std::unique_lock lock(ready_mutex_);
  // Checking ids one after another is enough because nothing removes an id from the ready set.
  for (const auto& bundle_id : bundle_ids) {
    while (!ready_bundles_.contains(bundle_id)) {
      if (cancel_->load()) return BundleWait::Cancelled;
      if (downloads_failed_) return BundleWait::DownloadsFailed;
      // Setting the cancellation flag does not notify this condition, so the time limit bounds how
      // long a cancellation goes unnoticed.
      bundle_ready_.wait_for(lock, per_wait);
    }
  }
  return BundleWait::AllReady;
}

bool SharedBundleState::is_ready(const std::string& bundle_id) const {
  std::lock_guard lock(ready_mutex_);
  return ready_bundles_.contains(bundle_id);
}

std::vector<std::string> SharedBundleState::ready_bundle_ids() const {
  std::lock_guard lock(ready_mutex_);
  return {ready_bundles_.begin(), ready_bundles_.end()};
}

std::shared_ptr<const BundleMapping> SharedBundleState::cached_mapping(
    const std::string& bundle_id) const {
  std::shared_lock lock(mmap_cache_lock_);
  auto found = mmap_cache_.find(bundle_id);
  return found == mmap_cache_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<const BundleMapping>> SharedBundleState::mapping_for(
    const std::string& bundle_id, const MappingOpener& open_mapping) {
  if (auto cached = cached_mapping(bundle_id)) return cached;
  std::unique_lock lock(mmap_cache_lock_);
  // Another worker may have added the mapping between the shared look-up and this exclusive lock.
  if (auto found = mmap_cache_.find(bundle_id); found != mmap_cache_.end()) return found->second;
  auto opened = open_mapping();
  // A failure leaves no entry, so the next caller tries to open again.
  if (!opened) return std::move(opened).take_error();
  mmap_cache_.emplace(bundle_id, *opened);
  return opened;
}

void SharedBundleState::drop_mapping(const std::string& bundle_id) {
  std::unique_lock lock(mmap_cache_lock_);
  // Workers still holding the shared pointer keep the mapping alive.
  mmap_cache_.erase(bundle_id);
}

std::size_t SharedBundleState::cached_mapping_count() const {
  std::shared_lock lock(mmap_cache_lock_);
  return mmap_cache_.size();
}

}  // namespace qvl
