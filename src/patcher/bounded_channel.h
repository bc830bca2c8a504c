// BoundedChannel: a multi-producer, single-consumer queue of fixed capacity
// between worker threads and their stage thread. Senders block while it is
// full; the receiver learns when every sender has gone. Senders and the
// receiver are move-only handles that may live on any thread; the channel
// itself is shared between them and lives until the last handle goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"

namespace qvl {

inline constexpr const char* kChannelClosedText = "sending on a closed channel";

template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;
  enum class Received { Item, TimedOut, Disconnected };

  // A channel with one sender and its receiver.
  static std::pair<Sender, Receiver> open(std::size_t capacity) {
    auto channel = std::shared_ptr<BoundedChannel>(new BoundedChannel(capacity));
    return {Sender(channel), Receiver(channel)};
  }

  class Sender {
   public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      channel_ = std::move(other.channel_);
      return *this;
    }
    ~Sender() { release(); }
    Sender clone() const { return Sender(channel_); }

    // Waits while the channel is full; fails when the receiver is gone.
    Result<void> send(T item) {
      std::unique_lock lock(channel_->mutex_);
      channel_->not_full_.wait(lock, [&] {
        return !channel_->receiver_alive_ || channel_->items_.size() < channel_->capacity_;
      });
      if (!channel_->receiver_alive_) return fail(kChannelClosedText);
      channel_->items_.push_back(std::move(item));
      channel_->not_empty_.notify_one();
      return success();
    }

    void release() {
      if (!channel_) return;
      // The channel may go with this handle, so its lock is released first.
      std::shared_ptr<BoundedChannel> channel = std::move(channel_);
      std::lock_guard lock(channel->mutex_);
      if (--channel->sender_count_ == 0) channel->not_empty_.notify_all();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<BoundedChannel> channel) : channel_(std::move(channel)) {
      std::lock_guard lock(channel_->mutex_);
      ++channel_->sender_count_;
    }
    std::shared_ptr<BoundedChannel> channel_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!channel_) return;
      std::lock_guard lock(channel_->mutex_);
      channel_->receiver_alive_ = false;
      channel_->items_.clear();
      channel_->not_full_.notify_all();
    }

    // Waits up to `timeout` for an item; items still queued are handed out
    // before a disconnection is reported.
    Received receive_for(T& item, std::chrono::milliseconds timeout) {
      std::unique_lock lock(channel_->mutex_);
      bool woke = channel_->not_empty_.wait_for(lock, timeout, [&] {
        return !channel_->items_.empty() || channel_->sender_count_ == 0;
      });
      if (!woke) return Received::TimedOut;
      if (channel_->items_.empty()) return Received::Disconnected;
      item = std::move(channel_->items_.front());
      channel_->items_.pop_front();
      channel_->not_full_.notify_one();
      return Received::Item;
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<BoundedChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<BoundedChannel> channel_;
  };

 private:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t sender_count_ = 0;
  bool receiver_alive_ = true;
};

}  // namespace qvl
