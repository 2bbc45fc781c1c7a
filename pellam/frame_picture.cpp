#include "pellam/frame_picture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pellam/cache.h"
#include "pellam/picture.h"
#include "pellam/picture_count.h"
#include "pellam/stream_part.h"
#include "platform/guard.h"

namespace ulmar::pellam {

namespace net = boost::asio;

namespace {

// A waiting function's fault is its own: whoever it would have woken loses this wait, and
// nothing leaves the thread that settles, which may be a worker's.
void runGuarded(std::move_only_function<void()>& then) noexcept { guarded(then, [](std::string_view) {}); }

// Made before any picture: what a failed picture reports when even its error cannot be made.
const Error noMemory("std::bad_alloc");

FramePicture::Outcome failed(FramePicture::Step step, const char* what) noexcept {
  try {
    return {step, {}, {}, Error(what)};
  } catch (...) {
    return {step, {}, {}, noMemory};
  }
}

}  // namespace

bool FramePicture::request(std::move_only_function<void()> then) const {
  std::unique_lock lock(mu_);
  if (made_.load(std::memory_order_relaxed)) {
    lock.unlock();
    runGuarded(then);
    return false;
  }
  waiting_.push_back(std::move(then));
  // Only once the wait is noted: a caller whose wait could not be noted has asked nothing.
  const bool first = !asked_;
  asked_ = true;
  return first;
}

bool FramePicture::queue(net::thread_pool& workers, std::move_only_function<void()> job) noexcept {
  try {
    net::post(workers, std::move(job));
    return true;
  } catch (...) {
    return false;
  }
}

void FramePicture::settle(Outcome o) const noexcept {
  std::vector<std::move_only_function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (made_.load(std::memory_order_relaxed)) return;
    outcome_ = std::move(o);
    made_.store(true, std::memory_order_release);
    waiting.swap(waiting_);
  }
  for (auto& then : waiting) runGuarded(then);
}

FramePicture::Outcome makePicture(const CachedFrame& f) noexcept {
  notePictureMade();
  using Step = FramePicture::Step;
  Step failing = Step::ConvertFailed;
  try {
    auto img = frameToImage(f);
    if (!img) return {failing, {}, {}, img.error()};
    failing = Step::EncodeFailed;
    auto jpeg = encodeJPEG(*img);
    if (!jpeg) return {failing, {}, {}, jpeg.error()};
    Bytes part = streamPart(*jpeg);
    const std::size_t headSize = part.size() - jpeg->size() - partTail.size();
    return {Step::Made, part.slice(headSize, jpeg->size()), part, std::nullopt};
  } catch (const std::exception& e) {
    // Out of memory for the picture or its JPEG: that frame cannot be shown, like a refused one.
    return failed(failing, e.what());
  } catch (...) {
    return failed(failing, "unknown exception");
  }
}

void whenPictureMade(const std::shared_ptr<const CachedFrame>& f, net::thread_pool& workers,
                     std::move_only_function<void()> then) {
  f->picture.whenMade(workers, [f]() noexcept { return makePicture(*f); }, std::move(then));
}

}  // namespace ulmar::pellam
