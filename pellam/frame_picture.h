#pragma once
// The picture a cached frame is shown as: its JPEG inside the whole stream part that carries
// it. Made once, on a worker, by the first stream that needs it, and shared by every stream
// and tick of that frame. This is the one place where a picture is made.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "frame/bytes.h"
#include "platform/error.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace ulmar::pellam {

struct CachedFrame;

// A value made once, then read by all without a lock.
class FramePicture {
 public:
  enum class Step { Made, ConvertFailed, EncodeFailed };
  struct Outcome {
    Step step = Step::Made;
    Bytes jpeg;                  // Made only: a slice of part
    Bytes part;                  // Made only: the whole stream part that carries jpeg
    std::optional<Error> error;  // what failed otherwise
  };

  FramePicture() = default;
  // A copy of a frame is another frame: its picture is made afresh.
  FramePicture(const FramePicture&) {}
  FramePicture& operator=(const FramePicture&) = delete;

  // The outcome once it is made, else nullptr; never waits.
  const Outcome* outcome() const {
    return made_.load(std::memory_order_acquire) ? &outcome_ : nullptr;
  }

  // The one way to the outcome: runs then once it is made, at once on this thread when it is,
  // else on the thread that makes it. The first caller has make run on workers, or here when
  // nothing can be queued there; make must own what keeps this picture alive (its frame). A
  // then that throws costs itself only: the others still run. Throws std::bad_alloc, then not
  // run, only when the wait cannot be noted.
  template <typename Make>
  void whenMade(boost::asio::thread_pool& workers, const Make& make,
                std::move_only_function<void()> then) const {
    static_assert(std::is_nothrow_invocable_r_v<Outcome, const Make&>);
    if (!request(std::move(then))) return;
    bool queued = false;
    try {
      queued = queue(workers, [this, make] { settle(make()); });
    } catch (...) {
      // No memory for the job: make, still ours, runs below.
    }
    if (!queued) settle(make());
  }

 private:
  // Notes then, or runs it when the outcome is made; true for the first caller only.
  bool request(std::move_only_function<void()> then) const;
  // False when the job cannot be queued; never throws.
  static bool queue(boost::asio::thread_pool& workers, std::move_only_function<void()> job) noexcept;
  // Stores the outcome and runs every waiting function; once only.
  void settle(Outcome o) const noexcept;

  mutable std::mutex mu_;
  mutable bool asked_ = false;
  mutable std::atomic<bool> made_{false};
  mutable Outcome outcome_;
  mutable std::vector<std::move_only_function<void()>> waiting_;
};

// Converts and encodes f and puts the JPEG in its stream part, on this thread.
FramePicture::Outcome makePicture(const CachedFrame& f) noexcept;

// f's picture through its one entry point, made by makePicture.
void whenPictureMade(const std::shared_ptr<const CachedFrame>& f, boost::asio::thread_pool& workers,
                     std::move_only_function<void()> then);

}  // namespace ulmar::pellam
