#pragma once
// The bounded first-in-first-out queue between tasks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace ulmar {

// Why a get returned.
enum class QueueStatus { Item, Closed, Stopped, TimedOut };

template <typename T>
struct Popped {
  QueueStatus status = QueueStatus::Closed;
  std::optional<T> item;  // set exactly when status is Item
  explicit operator bool() const { return item.has_value(); }
};

template <typename T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (v dropped) once the queue is closed, also while waiting.
  bool put(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    return pushLocked(lk, std::move(v));
  }

  // As put, but also gives up (false) when st is stopped.
  bool put(T v, std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait(lk, st, [&] { return closed_ || items_.size() < capacity_; })) return false;
    return pushLocked(lk, std::move(v));
  }

  // Never waits: false when full or closed.
  bool tryPut(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return pushLocked(lk, std::move(v));
  }

  // Waits for an item; nothing once the queue is closed and empty.
  std::optional<T> get() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return popLocked(lk);
  }

  // As get, but also returns nothing when st is stopped; an item that is there wins.
  std::optional<T> get(std::stop_token st) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, st, [&] { return closed_ || !items_.empty(); });
    return popLocked(lk);
  }

  // Waits for an item, the queue's end, a stop of st or the deadline, whichever comes
  // first; an item that is there wins over the other three.
  Popped<T> getUntil(std::stop_token st, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_until(lk, st, deadline, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return {QueueStatus::Item, popLocked(lk)};
    if (closed_) return {QueueStatus::Closed, std::nullopt};
    if (st.stop_requested()) return {QueueStatus::Stopped, std::nullopt};
    return {QueueStatus::TimedOut, std::nullopt};
  }

  template <typename Rep, typename Period>
  Popped<T> getFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    return getUntil(std::move(st), Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Ends the queue: puts fail from now on, gets drain what is left and then return nothing.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  bool pushLocked(std::unique_lock<std::mutex>& lk, T&& v) {
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ulmar
