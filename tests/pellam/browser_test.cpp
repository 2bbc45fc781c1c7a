// A real browser watches the live view: headless Chromium loads a page whose pictures are
// streams of the running pellam, and the screenshot shows what a person would see.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/pellam/harness.h"

using namespace pellamtest;

namespace {

// A 320x240 PPM with four quadrants: red, green / blue, yellow.
std::string quadrantsPPM() {
  std::string ppm = "P6\n320 240\n255\n";
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const bool right = x >= 160, bottom = y >= 120;
      unsigned char r = 0, g = 0, b = 0;
      if (!bottom && !right) r = 255;
      if (!bottom && right) g = 255;
      if (bottom && !right) b = 255;
      if (bottom && right) r = g = 255;
      ppm += static_cast<char>(r);
      ppm += static_cast<char>(g);
      ppm += static_cast<char>(b);
    }
  return ppm;
}

// Mean colour (red, green, blue) of a square around (x, y) of the screenshot.
cv::Vec3d meanRGB(const cv::Mat& bgr, int x, int y, int half = 10) {
  cv::Vec3d sum(0, 0, 0);
  int n = 0;
  for (int yy = y - half; yy <= y + half; ++yy)
    for (int xx = x - half; xx <= x + half; ++xx) {
      const auto px = bgr.at<cv::Vec3b>(yy, xx);
      sum += cv::Vec3d(px[2], px[1], px[0]);
      ++n;
    }
  return sum / n;
}

void expectColour(const cv::Mat& shot, int x, int y, cv::Vec3d want, const char* what) {
  const cv::Vec3d got = meanRGB(shot, x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(got[c], want[c], 40) << what << " at " << x << "," << y << ": got " << got[0] << " " << got[1]
                                     << " " << got[2];
}

}  // namespace

TEST(Browser, ShowsTheCamerasFrameAndTheOfflinePicture) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  Pellam p;
  // Long enough that a slow browser start does not age the frame out.
  p.configure(cameras, "  cache_ttl: 1h\n");
  p.startServing();
  writeFile(p.path("quadrants.ppm"), quadrantsPPM());
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -picture " + p.path("quadrants.ppm")), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 (size: 230400, ts: "));

  writeFile(p.path("page.html"), fmt::format(R"(<!doctype html>
<html><body style="margin:0;background:#ffffff">
<img src="{}" style="position:absolute;left:0;top:0;width:320px;height:240px">
<img src="{}" style="position:absolute;left:320px;top:0;width:320px;height:240px">
</body></html>
)", p.url("/stream/alice--front/0"), p.url("/stream/bob--back/2")));

  // A slow start of the browser can use up its time before the pictures arrive: try again
  // while the picture areas are still the page's white.
  const std::string shotPath = p.path("shot.png");
  cv::Mat shot;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string profile = makeTempDir();
    std::filesystem::remove(shotPath);
    const std::string cmd = fmt::format(
        "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --user-data-dir={} "
        "--ignore-certificate-errors --window-size=640,480 --timeout={} --screenshot={} file://{} "
        ">{}/chromium.txt 2>&1",
        profile, 10000 * (attempt + 1), shotPath, p.path("page.html"), p.dir());
    const int rc = std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    ASSERT_TRUE(std::filesystem::exists(shotPath)) << "chromium exit " << rc << "\n" << fileText(p.path("chromium.txt"));
    shot = cv::imread(shotPath, cv::IMREAD_COLOR);
    ASSERT_FALSE(shot.empty());
    ASSERT_GE(shot.cols, 640);
    ASSERT_GE(shot.rows, 240);
    const cv::Vec3d a = meanRGB(shot, 80, 60), b = meanRGB(shot, 480, 120);
    const bool white = (a[0] > 250 && a[1] > 250 && a[2] > 250) || (b[0] > 250 && b[1] > 250 && b[2] > 250);
    if (!white) break;
  }
  // The camera's frame, quadrant by quadrant, and not the dark-grey offline picture.
  expectColour(shot, 80, 60, {255, 0, 0}, "top left");
  expectColour(shot, 240, 60, {0, 255, 0}, "top right");
  expectColour(shot, 80, 180, {0, 0, 255}, "bottom left");
  expectColour(shot, 240, 180, {255, 255, 0}, "bottom right");
  // The camera without frames shows the offline picture.
  expectColour(shot, 480, 120, {32, 32, 32}, "offline");
  EXPECT_TRUE(p.logHas("Client connected to stream: alice--front/0 from 127.0.0.1:"));
  EXPECT_TRUE(p.logHas("Client connected to stream: bob--back/2 from 127.0.0.1:"));
}
