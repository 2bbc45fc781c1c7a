// ingest-send: a test peer that streams frames of a picture to the live-view node's ingest
// port as one continuous record stream, optionally sealed in the per-frame layout.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>
#include <opencv2/imgcodecs.hpp>

#include "encoding/encoder.h"
#include "frame/encrypt.h"
#include "vision/opencv_loops.h"
#include "platform/flags.h"
#include "platform/tcp.h"

using namespace ulmar;
using namespace std::chrono_literals;

namespace {

// Key-derivation iterations for sealed frames, the count that the passphrase help text states.
constexpr std::int64_t perFrameIterations = 600000;

// Pixels are packed row after row with no padding: width * height * channels bytes.
struct Picture {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int64_t channels = 0;
  std::vector<std::uint8_t> pixels;  // blue, green, red for three channels
};

// Reads a picture file (PNG, JPEG, PGM, PPM, ...): grey pictures keep one channel, the
// others become blue, green, red.
Result<Picture> readPicture(const std::string& path) {
  // Read unchanged first so grey pictures keep one channel and depths other than 8-bit can be
  // refused before any conversion.
  cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (m.empty()) return fail(errorf("{}: not a picture that can be read", path));
  if (m.depth() != CV_8U) return fail(errorf("{}: only 8-bit samples are read", path));
  // Anything not grey is read again as three-channel BGR, so an alpha channel is dropped.
  if (m.channels() != 1) m = cv::imread(path, cv::IMREAD_COLOR);
  // Sizes above 65535 are refused, the same bound that solid uses.
  if (m.cols > 65535 || m.rows > 65535) return fail(errorf("{}: {}x{} picture is too large", path, m.cols, m.rows));
  Picture p;
  p.width = static_cast<std::uint64_t>(m.cols);
  p.height = static_cast<std::uint64_t>(m.rows);
  p.channels = m.channels();
  // A non-continuous Mat would have gaps between rows; cloning packs it so that total() *
  // elemSize() bytes from data are the whole picture.
  const cv::Mat packed = m.isContinuous() ? m : m.clone();
  p.pixels.assign(packed.data, packed.data + packed.total() * packed.elemSize());
  return p;
}

// A picture of one colour: "b,g,r" for three channels, "v" for one.
Result<Picture> solid(std::int64_t w, std::int64_t h, std::int64_t channels, const std::string& colour) {
  if (w < 1 || h < 1 || w > 65535 || h > 65535) return fail(errorf("bad size {}x{}", w, h));
  if (channels != 1 && channels != 3) return fail(errorf("channels must be 1 or 3, not {}", channels));
  std::vector<int> values;
  std::size_t start = 0;
  try {
    // Splits on commas: "0,0,255" gives 0, 0, 255. An empty part, as in "0,,255" or a trailing
    // comma, makes stoi throw, which is reported as a bad colour.
    while (start <= colour.size()) {
      const std::size_t comma = colour.find(',', start);
      values.push_back(std::stoi(colour.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } catch (const std::exception&) {
    return fail(errorf("bad colour {:?}", colour));
  }
  // One value per channel is required: three for blue, green, red, one for grey.
  if (static_cast<std::int64_t>(values.size()) != channels)
    return fail(errorf("colour {:?} needs {} values", colour, channels));
  Picture p;
  p.width = static_cast<std::uint64_t>(w);
  p.height = static_cast<std::uint64_t>(h);
  p.channels = channels;
  p.pixels.resize(p.width * p.height * static_cast<std::size_t>(channels));
  // Values repeat per pixel: with "0,0,255" and three channels, every pixel gets the bytes 0, 0,
  // 255.
  for (std::size_t i = 0; i < p.pixels.size(); ++i)
    p.pixels[i] = static_cast<std::uint8_t>(values[i % values.size()]);
  return p;
}

// salt | nonce | ciphertext | tag under one key; every frame carries the salt it was made with.
struct Sealer {
  // One random salt per run: the key is derived once, at perFrameIterations, and reused for every
  // frame, so sealing many frames costs one derivation.
  std::vector<std::uint8_t> salt = std::vector<std::uint8_t>(saltSize);
  detail::KeyPtr key;

  static Result<Sealer> make(const std::string& passphrase) {
    Sealer s;
    if (RAND_bytes(s.salt.data(), static_cast<int>(s.salt.size())) != 1)
      return fail(errorf("random source failed"));
    auto k = detail::deriveKey(passphrase, s.salt, perFrameIterations);
    if (!k) return fail(k.error());
    s.key = *k;
    return s;
  }

  Result<Bytes> seal(const std::vector<std::uint8_t>& plain) const {
    auto body = detail::gcmEncrypt(plain, *key);
    if (!body) return fail(body.error());
    // Each sealed frame is the salt followed by what gcmEncrypt returns, so every frame carries
    // what is needed to derive the key from the passphrase.
    std::vector<std::uint8_t> out(salt);
    out.insert(out.end(), body->begin(), body->end());
    return Bytes(std::move(out));
  }
};

// Sixteen random bytes with the version-4 UUID bits set, as in clip-send's frame ids.
Bytes randomGuid() {
  std::vector<std::uint8_t> g(16);
  RAND_bytes(g.data(), 16);
  g[6] = static_cast<std::uint8_t>((g[6] & 0x0f) | 0x40);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3f) | 0x80);
  return Bytes(std::move(g));
}

}  // namespace

int main(int argc, char** argv) {
  RunOpenCVLoopsInPlace();
  FlagSet flags;
  auto& addr = flags.stringOption("addr", "127.0.0.1:8085", "ingest address of the live-view node");
  auto& key = flags.stringOption("key", "", "camera key written as each record's SourceData");
  auto& picture = flags.stringOption("picture", "", "picture file to send, PNG, JPEG, PGM, PPM... (else a solid picture)");
  auto& width = flags.intOption("width", 64, "width of the solid picture");
  auto& height = flags.intOption("height", 48, "height of the solid picture");
  auto& channels = flags.intOption("channels", 3, "channels of the solid picture (1 or 3)");
  auto& colour = flags.stringOption("color", "0,0,255", "samples of the solid picture, blue,green,red or grey");
  auto& count = flags.intOption("count", 1, "records to send");
  auto& frames = flags.intOption("frames", 1, "frames in each record");
  auto& interval = flags.durationOption("interval", 100ms, "pause between records");
  auto& hold = flags.durationOption("hold", 0ns, "how long to keep the connection open after the last record");
  auto& passphrase = flags.stringOption("passphrase", "", "seal each frame in the per-frame layout (600000 iterations)");
  flags.parseOrExit(argc, argv);
  flags.blankInArgv("passphrase");

  // A -picture file overrides the solid-picture options, which are then not checked.
  auto pic = picture.empty() ? solid(width, height, channels, colour) : readPicture(picture);
  if (!pic) {
    std::fprintf(stderr, "ingest-send: %s\n", pic.error().message().c_str());
    return 1;
  }
  // count 0 is allowed: the connection is made and closed with no record sent.
  if (frames < 1 || count < 0) {
    std::fprintf(stderr, "ingest-send: -frames must be at least 1 and -count not negative\n");
    return 1;
  }
  std::optional<Sealer> sealer;
  if (!passphrase.empty()) {
    auto s = Sealer::make(passphrase);
    if (!s) {
      std::fprintf(stderr, "ingest-send: %s\n", s.error().message().c_str());
      return 1;
    }
    sealer = std::move(*s);
  }
  // All records go over this one connection, dialled with a 10 s timeout.
  auto conn = dialTcp(addr, 10s);
  if (!conn) {
    std::fprintf(stderr, "ingest-send: dial %s: %s\n", addr.c_str(), conn.error().message().c_str());
    return 1;
  }
  RecordEncoder enc(**conn);
  for (std::int64_t i = 0; i < count; ++i) {
    // The pause comes between records, never before the first.
    if (i > 0 && interval.count() > 0) std::this_thread::sleep_for(interval);
    Clip clip;
    clip.Width = pic->width;
    clip.Height = pic->height;
    clip.Channels = pic->channels;
    // OpenCV type code for 8-bit samples with this many channels: 1 gives 0 (CV_8UC1) and 3 gives
    // 16 (CV_8UC3).
    clip.Types = (pic->channels - 1) << 3;
    clip.SourceData = key;
    // Every frame of a record carries this one timestamp.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count());
    for (std::int64_t f = 0; f < frames; ++f) {
      Bytes pixels;
      if (sealer) {
        // Each frame is sealed by its own seal call, so each carries the salt and its own
        // gcmEncrypt output.
        auto sealed = sealer->seal(pic->pixels);
        if (!sealed) {
          std::fprintf(stderr, "ingest-send: seal: %s\n", sealed.error().message().c_str());
          return 1;
        }
        pixels = std::move(*sealed);
      } else {
        pixels = Bytes::copyOf(pic->pixels.data(), pic->pixels.size());
      }
      clip.PixelMats.push_back(std::move(pixels));
      clip.Guids.push_back(randomGuid());
      clip.Timestamps.push_back(now);
    }
    // A failed send ends the program with status 1; the records before it have already gone out.
    if (auto r = enc.encode(clip); !r) {
      std::fprintf(stderr, "ingest-send: send: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  // Keeps the connection open after the last record for as long as -hold says, before it is
  // closed.
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  (*conn)->close();
  // Reports the requested count; this line is reached only when every record was encoded without
  // error.
  std::printf("sent %lld records to %s\n", static_cast<long long>(count), addr.c_str());
  return 0;
}
