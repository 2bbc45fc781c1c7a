/*
 * Builds the bytes a viewer stream writes and chooses the picture for each tick. pictureForTick
 * takes the key's cached frame only while it is fresh. The first caller whose request returns true
 * makes the frame's picture with makePicture and settles it. sentPicture then sends that picture's
 * JPEG, or the offline JPEG after logging the failed step.
 */
#include "pellam/parts.h"

#include <atomic>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "pellam/picture.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar::pellam {

std::string partHead(std::size_t jpegSize) {
  return fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpegSize);
}

Bytes streamPart(std::span<const std::uint8_t> jpeg) {
  const std::string head = partHead(jpeg.size());
  std::vector<std::uint8_t> part;
  // Reserving the full size lets the three inserts share one allocation.
  part.reserve(head.size() + jpeg.size() + partTail.size());
  part.insert(part.end(), head.begin(), head.end());
  part.insert(part.end(), jpeg.begin(), jpeg.end());
  part.insert(part.end(), partTail.begin(), partTail.end());
  return Bytes(std::move(part));
}

namespace {
// Counts every makePicture call; relaxed order suffices for a plain total.
std::atomic<std::uint64_t> made{0};
}  // namespace

CachedFramePtr freshFrame(const Node& node, const std::string& key,
                          std::chrono::steady_clock::time_point now) {
  CachedFramePtr f = node.cache.lookup(key);
  // A missing or stale frame gives null, and the caller then sends the offline JPEG.
  if (!f || !isFresh(*f, now, node.cacheTTL)) return nullptr;
  return f;
}

FramePicture::Outcome makePicture(const CachedFrame& f) {
  made.fetch_add(1, std::memory_order_relaxed);
  using Step = FramePicture::Step;
  // failing names the step in progress, so an exception thrown in frameToImage reports
  // ConvertFailed, and one thrown in encodeJPEG reports EncodeFailed.
  Step failing = Step::ConvertFailed;
  try {
    auto img = frameToImage(f);
    if (!img) return {failing, {}, {}, img.error()};
    failing = Step::EncodeFailed;
    auto jpeg = encodeJPEG(*img);
    if (!jpeg) return {failing, {}, {}, jpeg.error()};
    Bytes part = streamPart(*jpeg);
    // With a 1000-byte JPEG, a 70-byte head and the 2-byte tail, the part is 1072 bytes; 1072 -
    // 1000 - 2 = 70, so the slice covers exactly the JPEG's bytes within the part.
    const std::size_t headSize = part.size() - jpeg->size() - partTail.size();
    return {Step::Made, part.slice(headSize, jpeg->size()), part, std::nullopt};
  } catch (const std::exception& e) {
    // Out of memory for the picture or its JPEG: that frame cannot be shown, like a refused one.
    return {failing, {}, {}, Error(e.what())};
  }
}

const FramePicture::Outcome* shownOutcome(const std::string& key, const CachedFrame& f) {
  const FramePicture::Outcome& o = *f.picture.outcome();
  switch (o.step) {
    case FramePicture::Step::Made:
      return &o;
    case FramePicture::Step::ConvertFailed:
      // The key is escaped so that control characters in it cannot break the log line.
      log::printf("frameToImage error ({}): {}", escapeControls(key), *o.error);
      break;
    case FramePicture::Step::EncodeFailed:
      log::printf("encodeJPEG error ({}): {}", escapeControls(key), *o.error);
      break;
  }
  return nullptr;
}

Bytes sentPicture(const Node& node, const std::string& key, const CachedFrame& f) {
  const FramePicture::Outcome* o = shownOutcome(key, f);
  return o ? o->jpeg : node.offlineJPEG;
}

Bytes pictureForTick(const Node& node, const std::string& key,
                     std::chrono::steady_clock::time_point now) {
  const CachedFramePtr f = freshFrame(node, key, now);
  if (!f) return node.offlineJPEG;
  if (!f->picture.outcome()) {
    std::promise<void> madeHere;
    auto ready = madeHere.get_future();
    // Only when request returns true does this thread make and settle the picture. Either way the
    // callback's promise is awaited, so the outcome is read only after it has been set.
    if (f->picture.request([&madeHere] { madeHere.set_value(); })) f->picture.settle(makePicture(*f));
    ready.wait();
  }
  return sentPicture(node, key, *f);
}

std::uint64_t picturesMade() { return made.load(std::memory_order_relaxed); }

}  // namespace ulmar::pellam
