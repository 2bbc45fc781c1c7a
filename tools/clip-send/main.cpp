// clip-send: sends clips made from a picture to a clip node. The frames show the picture
// moved by a number of pixels per frame (motion) or repeated (shift 0, no motion).
//
//   clip-send [options] [picture]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/clip_options.h"
#include "frame/encrypt.h"
#include "vision/opencv_loops.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace {

using namespace ulmar;

// Draws 16 random bytes and marks them as a version-4 UUID: byte 6 gets a high nibble of 4, and
// byte 8 gets 10 as its top two bits. A failing random source ends the program.
Bytes newFrameId() {
  std::vector<std::uint8_t> id(16);
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) log::fatal("cannot draw a frame id");
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return Bytes(std::move(id));
}

// The picture moved right by dx pixels, wrapping around.
Bytes shifted(const cv::Mat& pic, std::int64_t dx) {
  const int w = pic.cols;
  // Brings dx into [0, w), negative values included. With w = 100, dx = -8 gives ((-8) + 100) %
  // 100 = 92 and dx = 250 gives 50, so the shift wraps instead of indexing outside the picture.
  const int s = static_cast<int>(((dx % w) + w) % w);
  cv::Mat out(pic.rows, pic.cols, pic.type());
  if (s == 0) {
    pic.copyTo(out);
  } else {
    // The left w - s columns move to the right end, and the last s columns wrap to the front. For
    // w = 100 and s = 8, source columns 0..91 land at 8..99 and 92..99 land at 0..7.
    pic.colRange(0, w - s).copyTo(out.colRange(s, w));
    pic.colRange(w - s, w).copyTo(out.colRange(0, s));
  }
  // out was just allocated by its constructor, so its rows are contiguous and total() * elemSize()
  // bytes cover the whole frame.
  const auto* p = out.ptr<std::uint8_t>();
  return Bytes::copyOf(p, out.total() * out.elemSize());
}

}  // namespace

int main(int argc, char** argv) {
  RunOpenCVLoopsInPlace();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  static FlagSet flags;
  auto& to = flags.stringOption("to", "127.0.0.1:8083", "address to send the clips to");
  auto& frames = flags.intOption("frames", 10, "frames per clip");
  auto& shift = flags.intOption("shift", 8, "pixels the picture moves per frame (0 = repeated frames, no motion)");
  auto& width = flags.intOption("width", 0, "frame width in pixels (0 = the picture's own)");
  auto& height = flags.intOption("height", 0, "frame height in pixels (0 = the picture's own)");
  auto& channels = flags.intOption("channels", 3, "channels per frame (1, 3 or 4)");
  auto& count = flags.intOption("count", 1, "number of clips to send");
  auto& source = flags.stringOption("source", "clip-send", "source of the clips (a suffix -N numbers them when count is above 1)");
  auto& attempts = flags.intOption("attempts", 6, "send attempts per clip");
  const ClipOptions clip = addClipOptions(flags, "encryption passphrase (empty = no encryption)");
  auto rest = flags.parseOrExit(argc, argv);
  blankClipSecrets(flags);

  if (frames < 0 || frames > 6000) log::fatal("frames must be in [0, 6000], got {}", frames);
  if (width < 0 || height < 0 || width > 8192 || height > 8192)
    log::fatal("width and height must be in [0, 8192], got {}x{}", width, height);
  if (channels != 1 && channels != 3 && channels != 4) log::fatal("channels must be 1, 3 or 4, got {}", channels);
  setPBKDF2IterOrExit(clip.pbkdf2Iter);
  SetAuthTokenFromOptionOrEnv(clip.authToken);

  const std::string path = rest.empty() ? std::string(ULMAR_SOURCE_DIR) + "/tests/fixtures/astronaut.png" : rest[0];
  cv::Mat pic;
  try {
    pic = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    log::fatal("cannot read picture {}: {}", quote(path), e.what());
  }
  if (pic.empty()) log::fatal("cannot read picture {}", quote(path));
  try {
    // A zero dimension keeps the picture's own, but the aspect ratio is not kept: width 320 with
    // height 0 on a 640x480 picture gives 320x480.
    if (width > 0 || height > 0)
      cv::resize(pic, pic, cv::Size(width > 0 ? static_cast<int>(width) : pic.cols,
                                    height > 0 ? static_cast<int>(height) : pic.rows));
    // IMREAD_COLOR yields three-channel BGR, so channels = 3 needs no conversion.
    if (channels == 1) cv::cvtColor(pic, pic, cv::COLOR_BGR2GRAY);
    if (channels == 4) cv::cvtColor(pic, pic, cv::COLOR_BGR2BGRA);
  } catch (const cv::Exception& e) {
    log::fatal("cannot prepare picture {}: {}", quote(path), e.what());
  }

  Clip base;
  base.Width = static_cast<std::uint64_t>(pic.cols);
  base.Height = static_cast<std::uint64_t>(pic.rows);
  base.Channels = channels;
  // The OpenCV type code for 8-bit samples with this many channels: 3 channels gives 2 << 3 = 16,
  // the value of CV_8UC3.
  base.Types = (channels - 1) << 3;
  const auto start = std::chrono::system_clock::now().time_since_epoch();
  const auto t0 = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(start).count());
  for (std::int64_t i = 0; i < frames; ++i) {
    // Frame i is moved by i * shift pixels, so with shift 8 frame 3 is moved 24 pixels. Shift 0
    // makes every frame an identical copy.
    base.PixelMats.push_back(shifted(pic, i * shift));
    base.Guids.push_back(newFrameId());
    // Frames are stamped 200 ms apart from one start time, so frame 3 carries t0 + 600,000,000 ns.
    base.Timestamps.push_back(t0 + static_cast<std::uint64_t>(i) * 200'000'000ull);
  }

  int failed = 0;
  for (std::int64_t n = 0; n < count; ++n) {
    // Frames, ids and timestamps are built once in base and reused by every clip; each clip only
    // gets its own source.
    Clip clp = base;
    // With count 3 the sources are clip-send-0, clip-send-1 and clip-send-2; with count 1 the
    // plain source is kept.
    clp.SourceData = count > 1 ? source + "-" + std::to_string(n) : source;
    if (!clip.passphrase.empty()) {
      // A clip that fails to encrypt is counted as failed and is not sent at all.
      if (auto r = Encrypt(clp, clip.passphrase); !r) {
        log::printf("Encrypt error: {}", r.error());
        ++failed;
        continue;
      }
    }
    if (auto r = SendClipRetry(clp, to, static_cast<int>(attempts)); !r) {
      log::printf("clip {} not sent: {}", quote(clp.SourceData), r.error());
      ++failed;
      continue;
    }
    log::printf("sent clip {} ({} frames of {}x{}x{})", quote(clp.SourceData), clp.PixelMats.size(), clp.Width,
                clp.Height, clp.Channels);
  }
  // Exit status is 1 when any clip failed to encrypt or send, even if others were sent.
  return failed == 0 ? 0 : 1;
}
