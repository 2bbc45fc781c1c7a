/*
 * Drives Validate through its checks in order, each at and just past its limit, on clips built by
 * clipOf from a list of frame byte sizes. The table also fixes which check reports first when
 * several fail. It also checks that every failure carries ErrMalformedClip and its text as prefix,
 * and that validating leaves the clip unchanged. Frames above 4096 bytes use sized(), so the 64
 * MiB cases cost no memory, while smaller frames hold real bytes.
 */
#include "frame/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ulmar {
namespace {

// A byte string that only claims a size: Validate looks at sizes, never at pixels, so the
// large-frame cases need no real 64 MiB buffers.
Bytes sized(std::size_t n) {
  static const std::uint8_t dummy[1] = {0};
  return Bytes(nullptr, dummy, n);
}

// The filler value 7 is never checked; only the length counts here.
Bytes real(std::size_t n) { return Bytes(std::vector<std::uint8_t>(n, 7)); }

// A valid clip of 2x2 pixels, 3 channels, with the given frame sizes.
Clip clipOf(std::vector<std::size_t> sizes, std::uint64_t w = 2, std::uint64_t h = 2, std::int64_t ch = 3,
            std::int64_t types = 16) {
  Clip c;
  c.Width = w;
  c.Height = h;
  c.Channels = ch;
  c.Types = types;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    c.PixelMats.push_back(sizes[i] > 4096 ? sized(sizes[i]) : real(sizes[i]));
    // Every frame gets the same 16-byte id and a distinct time stamp 1000 + i, so the three
    // per-frame lists start out equal in length.
    c.Guids.push_back(Bytes::copyOf("0123456789abcdef"));
    c.Timestamps.push_back(1000 + i);
  }
  return c;
}

// n frames of zero bytes. An empty frame is accepted, so only the frame count is under test.
Clip framesOf(std::size_t n) { return clipOf(std::vector<std::size_t>(n, 0)); }

struct Case {
  std::string name;
  // A builder rather than a clip, so each row gets a fresh clip and no row's changes leak into
  // another.
  std::function<Clip()> make;
  std::string want;  // empty: valid
};

TEST(Validate, StepsAtAndPastTheirLimits) {
  const std::string M = "malformed clip: ";
  // Limits exercised: at most 6000 frames; each dimension 1 to 8192; 1 to 4 channels; depth 0
  // only; a type whose channels match Channels; iteration counts 0 to 1000000; each frame 0,
  // w*h*ch, or that plus 28 or 44 bytes; and a pixel total of at most 67108864 = 8192*8192. The
  // expected messages read a type as depth = type % 8 and channels = type / 8 + 1. For example, 16
  // is depth 0 with 3 channels, 24 gives 4 channels, 21 gives depth 5 and 64 gives 9 channels.
  const std::vector<Case> cases = {
      {"no frames, anything else goes",
       [] {
         // With no frames Validate returns before any other check. Zero width, nine channels, a
         // bad depth, a negative iteration count and two ids without frames all pass.
         Clip c;
         c.Width = 0;
         c.Channels = 9;
         c.Types = 21;
         c.PBKDF2Iter = -5;
         c.Guids = {Bytes::copyOf("a"), Bytes::copyOf("b")};
         return c;
       },
       ""},
      {"plain frame", [] { return clipOf({12}); }, ""},
      // step 1
      {"fewer ids than frames",
       [] {
         // Two frames but one id: the frame-to-id count mismatch is reported.
         auto c = clipOf({12, 12});
         c.Guids.pop_back();
         return c;
       },
       M + "clip has 2 pixel frames but 1 guids"},
      {"fewer time stamps than ids",
       [] {
         // Time stamps are counted against ids, not only frames against ids.
         auto c = clipOf({12});
         c.Timestamps.clear();
         return c;
       },
       M + "clip has 1 guids but 0 timestamps"},
      // step 2
      {"6000 frames", [] { return framesOf(6000); }, ""},
      {"6001 frames", [] { return framesOf(6001); }, M + "6001 frames exceeds the limit of 6000"},
      {"6001 frames and too few ids",
       [] {
         // The count mismatch wins over the 6001-frame limit, so count checks come first.
         auto c = framesOf(6001);
         c.Guids.pop_back();
         return c;
       },
       M + "clip has 6001 pixel frames but 6000 guids"},
      // step 3
      {"8192 by 8192", [] { return clipOf({0}, 8192, 8192); }, ""},
      {"width 8193", [] { return clipOf({0}, 8193, 2); }, M + "implausible frame dimensions 8193x2"},
      {"height 8193", [] { return clipOf({0}, 2, 8193); }, M + "implausible frame dimensions 2x8193"},
      {"width 0", [] { return clipOf({0}, 0, 2); }, M + "implausible frame dimensions 0x2"},
      {"height 0", [] { return clipOf({0}, 2, 0); }, M + "implausible frame dimensions 2x0"},
      // step 4
      {"channels 1", [] { return clipOf({4}, 2, 2, 1, 0); }, ""},
      {"channels 4", [] { return clipOf({16}, 2, 2, 4, 24); }, ""},
      {"channels 0", [] { return clipOf({0}, 2, 2, 0, 0); }, M + "implausible channel count 0"},
      {"channels -1", [] { return clipOf({0}, 2, 2, -1, 0); }, M + "implausible channel count -1"},
      {"channels 5", [] { return clipOf({0}, 2, 2, 5, 32); }, M + "implausible channel count 5"},
      // step 5
      {"depth 5", [] { return clipOf({12}, 2, 2, 3, 21); },
       M + "unsupported MatType depth 5 (only 8-bit unsigned is accepted)"},
      {"depth 1", [] { return clipOf({12}, 2, 2, 3, 17); },
       M + "unsupported MatType depth 1 (only 8-bit unsigned is accepted)"},
      // step 6
      {"type 24 for 3 channels", [] { return clipOf({12}, 2, 2, 3, 24); },
       M + "MatType declares 4 channels but Clip.Channels is 3"},
      {"type 64 for 1 channel", [] { return clipOf({4}, 2, 2, 1, 64); },
       M + "MatType declares 9 channels but Clip.Channels is 1"},
      // step 7
      {"iterations 0", [] { return clipOf({12}); }, ""},
      {"iterations 1",
       [] {
         auto c = clipOf({12});
         // One iteration is accepted, so the check has no minimum above zero.
         c.PBKDF2Iter = 1;
         return c;
       },
       ""},
      {"iterations 1000000",
       [] {
         auto c = clipOf({12});
         c.PBKDF2Iter = 1000000;
         return c;
       },
       ""},
      {"iterations 1000001",
       [] {
         auto c = clipOf({12});
         // One past the 1000000 ceiling fails, and the message carries the value as given.
         c.PBKDF2Iter = 1000001;
         return c;
       },
       M + "implausible PBKDF2 iteration count 1000001"},
      {"iterations -1",
       [] {
         auto c = clipOf({12});
         // Negative counts fail with the same message form.
         c.PBKDF2Iter = -1;
         return c;
       },
       M + "implausible PBKDF2 iteration count -1"},
      // step 8
      {"plain, clip-level, per-frame and empty frames mixed", [] { return clipOf({12, 40, 56, 0, 12}); }, ""},
      {"13 bytes at index 1", [] { return clipOf({12, 13, 14}); },
       M + "frame 1 is 13 bytes, want 12 (or 40 clip-level / 56 per-frame encrypted)"},
      {"bad size comes before bad sum",
       [] {
         // The first frame alone fills the 67108864-byte budget, so the second frame would also
         // overflow the sum. The size error is expected because the per-frame check runs first;
         // 67108892 and 67108908 are 67108864 plus 28 and plus 44.
         auto c = clipOf({0, 0}, 8192, 8192, 1, 0);
         c.PixelMats[0] = sized(8192 * 8192);
         c.PixelMats[1] = sized(5);
         return c;
       },
       M + "frame 1 is 5 bytes, want 67108864 (or 67108892 clip-level / 67108908 per-frame encrypted)"},
      // step 9
      {"one plain grey 8192x8192 frame", [] { return clipOf({8192 * 8192}, 8192, 8192, 1, 0); }, ""},
      {"the same frame clip-level encrypted", [] { return clipOf({8192 * 8192 + 28}, 8192, 8192, 1, 0); },
       M + "clip pixel data totals 67108892 bytes, exceeds limit of 67108864"},
      {"two plain grey 8192x8192 frames", [] { return clipOf({8192 * 8192, 8192 * 8192}, 8192, 8192, 1, 0); },
       M + "clip pixel data totals 134217728 bytes, exceeds limit of 67108864"},
      {"four channels 8192x8192 plain", [] { return clipOf({8192ull * 8192 * 4}, 8192, 8192, 4, 24); },
       M + "clip pixel data totals 268435456 bytes, exceeds limit of 67108864"},
      {"four channels 8192x8192 per-frame encrypted",
       [] { return clipOf({8192ull * 8192 * 4 + 44}, 8192, 8192, 4, 24); },
       M + "clip pixel data totals 268435500 bytes, exceeds limit of 67108864"},
  };
  for (const auto& c : cases) {
    const Clip clip = c.make();
    // Valid rows print any unexpected error. Failing rows must match the message exactly, carry
    // ErrMalformedClip and start with its text.
    auto r = Validate(clip);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(r.error().is(ErrMalformedClip)) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("malformed clip:")) << c.name;
  }
}

TEST(Validate, LeavesTheClipAsItWas) {
  Clip c = clipOf({12, 13});
  // A copy taken before validating lets the comparison show that Validate changed nothing, even
  // though it fails on the 13-byte frame.
  const Clip before = c;
  EXPECT_FALSE(Validate(c));
  EXPECT_TRUE(c == before);
}

// This sentinel text is the prefix that every malformed-clip message above starts with.
TEST(Validate, MalformedClipText) { EXPECT_EQ(ErrMalformedClip.message(), "malformed clip"); }

}  // namespace
}  // namespace ulmar
