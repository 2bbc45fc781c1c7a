#include "vision/motion.h"

#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/mat.h"
#include "platform/log.h"

namespace ulmar {

using detail::fittedMat;

namespace {

// The matrices of one pair's measurement, laid over one buffer that every pair of a clip
// reuses. OpenCV writes into them in place while size and type fit, and allocates its
// own otherwise.
struct PairScratch {
  LargeBuffer buf;
  cv::Mat diff, grey, binary;

  void fit(const cv::Mat& like) {
    if (diff.size() == like.size() && diff.type() == like.type()) return;
    const auto pixels = static_cast<std::size_t>(like.rows) * static_cast<std::size_t>(like.cols);
    const std::size_t diffBytes = pixels * like.elemSize(), plane = pixels * like.elemSize1();
    if (buf.size() < diffBytes + 2 * plane) buf = LargeBuffer(diffBytes + 2 * plane);
    const int planeType = CV_MAKETYPE(like.depth(), 1);
    diff = cv::Mat(like.rows, like.cols, like.type(), buf.data());
    grey = cv::Mat(like.rows, like.cols, planeType, buf.data() + diffBytes);
    binary = cv::Mat(like.rows, like.cols, planeType, buf.data() + diffBytes + plane);
  }
};

Result<std::int64_t> measurePair(const Frame& f, const Frame& next, std::uint8_t threshold, PairScratch& s) {
  if (f.Width != next.Width || f.Height != next.Height || f.Channels != next.Channels)
    return fail(errorf("frame dimension mismatch: ({}x{}x{}) vs ({}x{}x{})", f.Width, f.Height, f.Channels,
                       next.Width, next.Height, next.Channels));
  auto a = fittedMat(f);
  if (!a) return fail(wrapf(a.error(), "ToMat error: {}", a.error()));
  auto b = fittedMat(next);
  if (!b) return fail(wrapf(b.error(), "ToMat error: {}", b.error()));

  // Every matrix here is released by its destructor, on every way out.
  try {
    s.fit(*a);
    cv::Mat &diff = s.diff, &grey = s.grey, &binary = s.binary;
    cv::absdiff(*a, *b, diff);
    if (diff.channels() <= 1) {
      diff.copyTo(grey);
    } else if (diff.channels() == 2) {
      // BGR-to-grey takes three or four channels; a silent count of 0 would pass as "no motion".
      return fail(errorf("cannot measure frames of {} channels: grey conversion needs 1, 3 or 4",
                         diff.channels()));
    } else {
      cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    }
    cv::threshold(grey, binary, static_cast<double>(threshold), 255.0, cv::THRESH_BINARY);
    return static_cast<std::int64_t>(cv::countNonZero(binary));
  } catch (const cv::Exception& e) {
    return fail(errorf("measuring frame pair: {}", e.msg));
  } catch (const std::bad_alloc&) {
    return fail(errorf("measuring frame pair: out of memory"));
  }
}

}  // namespace

Result<std::int64_t> compareTo(const Frame& f, const Frame& next, std::uint8_t threshold) {
  PairScratch s;
  return measurePair(f, next, threshold, s);
}

Result<> CountChangedPixels(Clip& c, std::uint8_t threshold) {
  c.Comparisons.clear();
  const std::size_t n = c.PixelMats.size();
  if (n < 2) return {};

  const auto working = [&c](std::size_t i) {
    Frame w;
    w.PixelBytes = c.PixelMats[i];
    w.Width = c.Width;
    w.Height = c.Height;
    w.Channels = c.Channels;
    w.ImageType = c.Types;
    if (i < c.Guids.size()) w.Guid = c.Guids[i];
    return w;
  };

  std::vector<Error> failures;
  PairScratch scratch;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Result<std::int64_t> count;
    if (i + 1 >= c.Guids.size()) {
      // Without both ids the pair's Comparison could not say which frames it covers.
      count = fail(errorf("frame {} has no id ({} ids for {} frames)", i + 1, c.Guids.size(), n));
    } else {
      count = measurePair(working(i), working(i + 1), threshold, scratch);
    }
    if (!count) {
      log::printf("CountChangedPixels: frame pair {}/{}: {}", i, i + 1, count.error());
      failures.push_back(wrapf(count.error(), "pair {}/{}: {}", i, i + 1, count.error()));
      continue;
    }
    c.Comparisons.push_back(Comparison{c.Guids[i], c.Guids[i + 1], *count, threshold});
  }
  if (failures.empty()) return {};
  return fail(Error::joined(std::move(failures)));
}

std::int64_t GetHighestMotion(const Clip& c) {
  // Signed 64-bit products that wrap rather than overflow.
  const auto area = static_cast<std::int64_t>(c.Width * c.Height);
  if (area <= 0) return 0;
  std::int64_t highest = 0;
  for (const auto& cmp : c.Comparisons) {
    const std::int64_t pct = static_cast<std::int64_t>(static_cast<std::uint64_t>(cmp.PixelsChanged) * 100) / area;
    if (pct > highest) highest = pct;
  }
  return highest;
}

}  // namespace ulmar
