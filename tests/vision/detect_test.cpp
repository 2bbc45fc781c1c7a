/*
 * Tests loading Haar cascades from path patterns and running them on frames. It checks error
 * messages, load order and labels, how hits are stored in a frame's detection map, and that
 * single-frame, clip-wide and concurrent detection find what a bare cv::CascadeClassifier finds
 * with scale factor 1.1, three neighbours and no size limits. Each test gets its own temporary
 * directory for copied cascades and junk files, removed in TearDown. Maps are compared after
 * sorting where OpenCV's parallel search may reorder hits, and unsorted in the tests that first
 * call RunOpenCVLoopsInPlace. Captured logging checks that each failure writes the expected number
 * of lines.
 */
#include "vision/detect.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "vision/opencv_loops.h"
#include "platform/glob.h"
#include "tests/support/picture.h"
#include "tests/support/temp_dir.h"
#include "platform/log.h"

namespace ulmar {

// gtest prints a Detection through this overload in failure messages; it sits in namespace ulmar,
// beside Detection, so argument-dependent lookup finds it.
void PrintTo(const Detection& d, std::ostream* os) {
  *os << d.DetectionTitle << " v" << d.DetectionMajorVersion << "." << d.DetectionMinorVersion << " '"
      << d.DetectionPostfix << "' (" << d.DetectionRegion.Min.X << "," << d.DetectionRegion.Min.Y << ")-("
      << d.DetectionRegion.Max.X << "," << d.DetectionRegion.Max.Y << ") " << d.DetectionCertainty;
}

namespace {

namespace fs = std::filesystem;

// Where the opencv-data package installs the stock cascades, as SetUp's message says; tests that
// use it skip nothing and fail in SetUp when it is absent.
const std::string kCascades = "/usr/share/opencv4/haarcascades";
const std::string kFace = kCascades + "/haarcascade_frontalface_default.xml";

using testing::astronaut;
using testing::frameOf;

// The photograph three times, one above the other: three faces.
cv::Mat threeAstronauts() {
  cv::Mat out;
  // Stacks three 512x512 copies into one image 512 wide and 1536 high, so the face that sits at
  // top 66 in one copy appears again at 578 and 1090.
  cv::vconcat(std::vector<cv::Mat>{astronaut(), astronaut(), astronaut()}, out);
  return out;
}

// A part of the photograph without a face.
cv::Mat noFace() { return astronaut()(cv::Rect(0, 300, 200, 200)).clone(); }

// OpenCV's own parallel search returns equal hits in varying order.
DetectionMap sorted(DetectionMap m) {
  // Each label's hits are put in order of top edge, then left edge, so two maps holding the same
  // hits compare equal whatever order detection produced; m is taken by value, so the caller's map
  // is left as it was.
  for (auto& [label, hits] : m)
    std::sort(hits.begin(), hits.end(), [](const Detection& a, const Detection& b) {
      return std::tie(a.DetectionRegion.Min.Y, a.DetectionRegion.Min.X) <
             std::tie(b.DetectionRegion.Min.Y, b.DetectionRegion.Min.X);
    });
  return m;
}

// The Detection that DetectClassifiers is expected to store for one rectangle: title is the label,
// version 1.0, empty postfix, certainty 1.0. For example, hit(label, 177, 66, 95, 95) spans
// (177,66)-(272,161).
Detection hit(const std::string& title, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return Detection{title, 1, 0, "", Rectangle{Point{x, y}, Point{x + w, y + h}}, 1.0f};
}

class DetectTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs, so a missing fixture photograph or
  // cascade reports the cause instead of a string of detection mismatches.
  void SetUp() override {
    ASSERT_FALSE(astronaut().empty()) << "missing tests/fixtures/astronaut.png: run scripts/fetch-fixtures";
    ASSERT_TRUE(fs::exists(kFace)) << "missing " << kFace << " (Debian package opencv-data)";
    dir_ = testing::makeTempDir("detect_test");
    // An empty path is treated as a failure to make the directory; every helper below writes under
    // dir_.
    ASSERT_FALSE(dir_.empty());
  }
  // Removes the whole directory, including copied cascades, junk files and nested folders made by
  // faceAs.
  void TearDown() override { fs::remove_all(dir_); }

  // Paths are built under the temporary directory and returned as text, the form LoadClassifiers
  // takes its patterns in.
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  // A copy of the face cascade under another name.
  std::string faceAs(const std::string& rel) const {
    // Makes nested folders such as "b" for "b/face.xml"; copy_file with default options throws
    // when the target already exists, so each name is used once per test.
    fs::create_directories((dir_ / rel).parent_path());
    fs::copy_file(kFace, dir_ / rel);
    return at(rel);
  }
  // A failed load is recorded as a non-fatal failure and yields an empty list, so the caller's own
  // size checks stop the test.
  ClassifierList load(const std::vector<std::string>& patterns) const {
    auto r = LoadClassifiers(patterns);
    // error() is only read when r holds no value; the conditional keeps the message empty on
    // success.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : ClassifierList{};
  }

  fs::path dir_;
};

// With no patterns at all the load fails with an error rather than returning an empty list.
TEST_F(DetectTest, NoPatternsMeansNoClassifiers) {
  auto r = LoadClassifiers({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no classifiers configured");
}

TEST_F(DetectTest, PatternMatchingNothingStopsTheLoad) {
  fs::create_directories(dir_ / "empty");
  const std::string none = at("empty/*.xml");
  // The later patterns would match, or are malformed: neither is looked at.
  auto r = LoadClassifiers({none, kFace, "["});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "classifier pattern \"" + none + "\" matched no files");
}

TEST_F(DetectTest, MalformedPattern) {
  // The first pattern loads; the second has an unclosed bracket, and the error ends with the glob
  // library's own text and carries ErrBadPattern, which callers test for with is().
  auto r = LoadClassifiers({kFace, at("[a-.xml")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad classifier pattern \"" + at("[a-.xml") + "\": syntax error in pattern");
  EXPECT_TRUE(r.error().is(ErrBadPattern));
}

TEST_F(DetectTest, PatternTextIsQuotedWithEscapes) {
  // The pattern is quoted with C-style escapes: the tab is written as \t and the double quote as
  // \", as the expected message shows.
  auto r = LoadClassifiers({"no\tsuch\"dir/*.xml"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "classifier pattern \"no\\tsuch\\\"dir/*.xml\" matched no files");
}

TEST_F(DetectTest, WhatIsNotACascadeDoesNotLoad) {
  // Three things that are not cascades: plain text, well-formed OpenCV storage without a cascade,
  // and a directory whose name ends in .xml.
  std::ofstream(at("junk.xml")) << "not a cascade";
  std::ofstream(at("other.xml")) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<a>1</a>\n</opencv_storage>\n";
  fs::create_directories(dir_ / "dir.xml");
  for (const std::string& bad : {at("junk.xml"), at("other.xml"), at("dir.xml")}) {
    ::testing::internal::CaptureStderr();
    // kFace comes first and loads, so the failure is pinned to the bad path and not to an empty
    // list.
    auto r = LoadClassifiers({kFace, bad});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "cannot load cascade \"" + bad + "\"");
    EXPECT_EQ(err, "") << "OpenCV wrote to standard error";
  }
  // A pattern whose matches include the directory fails at that directory, in match order.
  faceAs("a.xml");
  // Lexical match order here is a.xml, dir.xml, junk.xml, other.xml: a.xml loads, dir.xml fails
  // first, and the two junk files are never reached.
  auto r = LoadClassifiers({at("*.xml")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot load cascade \"" + at("dir.xml") + "\"");
}

TEST_F(DetectTest, PlainPathLoadsThatFile) {
  auto list = load({kFace});
  ASSERT_EQ(list.size(), 1u);
  // Path is the file as matched and Label its file name; label() returns Label while it is not
  // empty.
  EXPECT_EQ(list[0].Path, kFace);
  EXPECT_EQ(list[0].Label, "haarcascade_frontalface_default.xml");
  EXPECT_EQ(list[0].label(), "haarcascade_frontalface_default.xml");
  ASSERT_NE(list[0].cc, nullptr);
  // Close releases the loaded cascade and nulls cc, and a second Close finds nothing to release.
  list[0].Close();
  EXPECT_EQ(list[0].cc, nullptr);
  list[0].Close();  // already released: nothing happens
}

TEST_F(DetectTest, MatchesLoadInPatternThenLexicalOrder) {
  faceAs("b/face.xml");
  faceAs("a/.hidden.xml");
  faceAs("a/z.xml");
  auto list = load({at("b/*.xml"), at("?/*.xml"), kFace});
  std::vector<std::string> paths, labels;
  // The comma operator fills both vectors in one loop statement.
  for (const auto& c : list) paths.push_back(c.Path), labels.push_back(c.Label);
  EXPECT_EQ(paths, (std::vector<std::string>{at("b/face.xml"), at("a/.hidden.xml"), at("a/z.xml"),
                                             at("b/face.xml"), kFace}));
  EXPECT_EQ(labels, (std::vector<std::string>{"face.xml", ".hidden.xml", "z.xml", "face.xml",
                                              "haarcascade_frontalface_default.xml"}));
  for (auto& c : list) c.Close();
}

TEST_F(DetectTest, OneFaceInThePhotograph) {
  auto list = load({kFace});
  Frame f = frameOf(astronaut());
  DetectClassifiers(f, list);
  ASSERT_NE(f.Detections, nullptr);
  const std::string label = "haarcascade_frontalface_default.xml";
  ASSERT_EQ(f.Detections->size(), 1u);
  // The photograph holds one face, found at (177,66) and 95 pixels square; the map has exactly one
  // key, the label.
  EXPECT_EQ(f.Detections->at(label), (std::vector<Detection>{hit(label, 177, 66, 95, 95)}));
}

TEST_F(DetectTest, ThreeFacesStoredAsOneListOfThree) {
  auto list = load({faceAs("face.xml")});
  Frame f = frameOf(threeAstronauts());
  DetectClassifiers(f, list);
  ASSERT_NE(f.Detections, nullptr);
  // All three hits live in one vector under the one label, not under separate keys.
  const auto& hits = f.Detections->at("face.xml");
  ASSERT_EQ(hits.size(), 3u);
  std::vector<std::int64_t> tops;
  for (const auto& d : hits) {
    EXPECT_EQ(d.DetectionTitle, "face.xml");
    EXPECT_EQ(d.DetectionMajorVersion, 1u);
    EXPECT_EQ(d.DetectionMinorVersion, 0u);
    EXPECT_EQ(d.DetectionPostfix, "");
    EXPECT_EQ(d.DetectionCertainty, 1.0f);
    const auto w = d.DetectionRegion.Max.X - d.DetectionRegion.Min.X;
    // Regions are square, as Haar windows are scaled evenly.
    EXPECT_EQ(w, d.DetectionRegion.Max.Y - d.DetectionRegion.Min.Y);
    EXPECT_NEAR(d.DetectionRegion.Min.X, 177, 4);
    EXPECT_NEAR(w, 95, 4);
    tops.push_back(d.DetectionRegion.Min.Y);
  }
  // Tops are sorted first, since the order of the three hits is not fixed; each copy is 512 rows
  // below the last, and 4 pixels of slack allow for scaling.
  std::sort(tops.begin(), tops.end());
  EXPECT_NEAR(tops[0], 66, 4);
  EXPECT_NEAR(tops[1], 66 + 512, 4);
  EXPECT_NEAR(tops[2], 66 + 1024, 4);
}

TEST_F(DetectTest, EmptyListLeavesTheFrameAlone) {
  ClassifierList none;
  Frame f = frameOf(astronaut());
  DetectClassifiers(f, none);
  // No classifiers means no map is allocated at all; compare the next test.
  EXPECT_EQ(f.Detections, nullptr);
}

TEST_F(DetectTest, NothingFoundStillLeavesAMap) {
  auto list = load({kFace});
  Frame f = frameOf(noFace());
  DetectClassifiers(f, list);
  ASSERT_NE(f.Detections, nullptr);
  // With classifiers but no hits, a map is allocated and left empty.
  EXPECT_TRUE(f.Detections->empty());
}

TEST_F(DetectTest, UnconvertibleFrameIsLoggedAndGetsAnEmptyMap) {
  auto list = load({kFace});
  Frame f = frameOf(astronaut());
  std::vector<std::uint8_t> sealed(f.PixelBytes.begin(), f.PixelBytes.end());
  // Twenty-eight bytes beyond the 512*512*3 = 786432 the frame needs give 786460, so conversion
  // fails; the frame still gets an empty map and one log line.
  sealed.resize(sealed.size() + 28);
  f.PixelBytes = Bytes(std::move(sealed));
  // Log lines written from here until logs is destroyed are collected instead of printed.
  log::CaptureForTest logs;
  DetectClassifiers(f, list);
  ASSERT_NE(f.Detections, nullptr);
  EXPECT_TRUE(f.Detections->empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "DetectClassifiers: converting frame to Mat: frame: 786460 pixel bytes, want 786432 "
                              "for 512x512 x3"}));
}

// A label with new hits has its entry replaced; another label's entry is left alone, and a label
// with no hits keeps its old entry.
TEST_F(DetectTest, NewHitsReplaceAnEntryAndNoHitsKeepIt) {
  auto list = load({faceAs("face.xml")});
  const std::vector<Detection> old = {hit("face.xml", 1, 2, 3, 4), hit("face.xml", 5, 6, 7, 8)};
  const std::vector<Detection> otherLabel = {hit("eye.xml", 9, 9, 9, 9)};

  Frame found = frameOf(astronaut());
  found.Detections = std::make_shared<DetectionMap>(DetectionMap{{"face.xml", old}, {"eye.xml", otherLabel}});
  // A copy of the pointer, to check afterwards that the same map object was changed rather than
  // replaced.
  const DetectionMapPtr sameMap = found.Detections;
  DetectClassifiers(found, list);
  EXPECT_EQ(found.Detections, sameMap);  // written in place, so a clip sharing the map sees it
  EXPECT_EQ(found.Detections->at("face.xml"), (std::vector<Detection>{hit("face.xml", 177, 66, 95, 95)}));
  EXPECT_EQ(found.Detections->at("eye.xml"), otherLabel);

  Frame nothing = frameOf(noFace());
  nothing.Detections = std::make_shared<DetectionMap>(DetectionMap{{"face.xml", old}});
  // noFace gives the face cascade no hits, so the old two hits stay under face.xml.
  DetectClassifiers(nothing, list);
  EXPECT_EQ(nothing.Detections->at("face.xml"), old);
}

TEST_F(DetectTest, EmptyLabelStoresUnderThePath) {
  auto list = load({kFace});
  // With Label empty, label() falls back to Path, which becomes both the map key and each hit's
  // DetectionTitle.
  list[0].Label.clear();
  EXPECT_EQ(list[0].label(), kFace);
  Frame f = frameOf(astronaut());
  DetectClassifiers(f, list);
  EXPECT_EQ(f.Detections->at(kFace), (std::vector<Detection>{hit(kFace, 177, 66, 95, 95)}));
}

TEST_F(DetectTest, SameLabelTwiceWritesOneKey) {
  // Two files whose labels are the same file name share one key; that key holds one hit, not two,
  // so the second file's hits replace the first's rather than being appended.
  auto list = load({kFace, faceAs("x/haarcascade_frontalface_default.xml")});
  Frame f = frameOf(astronaut());
  DetectClassifiers(f, list);
  const std::string label = "haarcascade_frontalface_default.xml";
  ASSERT_EQ(f.Detections->size(), 1u);
  EXPECT_EQ(f.Detections->at(label), (std::vector<Detection>{hit(label, 177, 66, 95, 95)}));
}

TEST_F(DetectTest, SeveralCascadesEachStoreTheirOwn) {
  auto list = load({kFace, kCascades + "/haarcascade_frontalface_alt*.xml"});
  // The glob must match three files, which with kFace makes four classifiers, each with its own
  // label.
  ASSERT_EQ(list.size(), 4u);
  Frame f = frameOf(astronaut());
  DetectClassifiers(f, list);
  for (const auto& c : list) {
    ASSERT_TRUE(f.Detections->contains(c.Label)) << c.Label;
    const auto& hits = f.Detections->at(c.Label);
    // Every one of them finds the face; some find more.
    const bool face = std::any_of(hits.begin(), hits.end(), [](const Detection& d) {
      return std::abs(d.DetectionRegion.Min.X - 177) <= 10 && std::abs(d.DetectionRegion.Min.Y - 66) <= 10;
    });
    EXPECT_TRUE(face) << c.Label;
    for (const auto& d : hits) EXPECT_EQ(d.DetectionTitle, c.Label);
  }
}

TEST_F(DetectTest, ConcurrentCallsShareOneList) {
  auto list = load({kFace, kCascades + "/haarcascade_frontalface_alt.xml", kCascades + "/haarcascade_eye.xml"});
  // The third picture is a 512x700 strip from row 400 of the stacked image, so it starts below the
  // first face.
  const cv::Mat pictures[] = {astronaut(), noFace(), threeAstronauts()(cv::Rect(0, 400, 512, 700)).clone()};

  // What one call at a time finds is what every concurrent call must find.
  std::vector<DetectionMap> want;
  for (const auto& p : pictures) {
    Frame f = frameOf(p);
    DetectClassifiers(f, list);
    want.push_back(sorted(*f.Detections));
  }
  // Six threads, three rounds each; picture (t + r) % 3 sends every picture through several
  // threads at once with the one shared list.
  constexpr int kThreads = 6, kRounds = 3;
  std::vector<std::vector<DetectionMap>> got(kThreads);
  {
    // jthreads join when this vector is destroyed at the end of the block, so got is complete
    // before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          Frame f = frameOf(pictures[(t + r) % 3]);
          DetectClassifiers(f, list);
          // Each thread writes only its own got[t], so no lock is needed.
          got[t].push_back(sorted(*f.Detections));
        }
      });
  }
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(got[t][r], want[(t + r) % 3]) << "thread " << t << " round " << r;
  for (auto& c : list) c.Close();
}

TEST_F(DetectTest, FramesOfAClipAtOnceFindWhatBareOpenCVFinds) {
  // want is built with cv::CascadeClassifier directly, using scale factor 1.1, three neighbours,
  // no flags and no size limits.
  const std::vector<std::string> files = {kFace, kCascades + "/haarcascade_eye.xml",
                                          kCascades + "/haarcascade_profileface.xml"};
  auto list = load(files);
  const cv::Mat pictures[] = {astronaut(), noFace(), threeAstronauts()(cv::Rect(0, 400, 512, 700)).clone()};
  // What each cascade finds on its own, one detection at a time.
  std::vector<DetectionMap> want;
  for (const auto& p : pictures) {
    DetectionMap m;
    for (std::size_t i = 0; i < files.size(); ++i) {
      cv::CascadeClassifier cc(files[i]);
      std::vector<cv::Rect> rects;
      cc.detectMultiScale(p, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      // Plain paths load one file each, in order, so list[i] is the classifier for files[i] and
      // supplies its label.
      for (const auto& r : rects) m[list[i].Label].push_back(hit(list[i].Label, r.x, r.y, r.width, r.height));
    }
    want.push_back(sorted(m));
  }
  // More frames than cores, one that cannot be converted among them, and one that brings
  // an entry of a label that finds nothing there.
  constexpr std::size_t kFrames = 13, kBroken = 5;
  std::vector<Frame> frames;
  // Frame i shows pictures[i % 3], so frame 1 is noFace and frame 5 is the strip.
  for (std::size_t i = 0; i < kFrames; ++i) frames.push_back(frameOf(pictures[i % 3]));
  // One more column than the bytes hold makes the byte count wrong, so this frame cannot be
  // converted.
  frames[kBroken].Width += 1;
  // Frame 1 brings an old eye entry; it must survive when the eye cascade finds nothing there and
  // be replaced when it finds something.
  frames[1].Detections = std::make_shared<DetectionMap>(DetectionMap{{"haarcascade_eye.xml", {hit("old", 1, 2, 3, 4)}}});
  log::CaptureForTest logged;
  DetectClassifiers(frames, list);
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(frames[i].Detections) << "frame " << i;
    if (i == kBroken) {
      EXPECT_TRUE(frames[i].Detections->empty());
      continue;
    }
    DetectionMap expected = want[i % 3];
    if (i == 1 && !expected.contains("haarcascade_eye.xml"))
      expected["haarcascade_eye.xml"] = {hit("old", 1, 2, 3, 4)};
    EXPECT_EQ(sorted(*frames[i].Detections), expected) << "frame " << i;
  }
  const auto lines = logged.lines();
  // Only the broken frame logs, once for the frame and not once per cascade.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("DetectClassifiers: converting frame to Mat: "));
  for (auto& c : list) c.Close();
}

}  // namespace
// A frame alone is split by its scales over the detection threads; its hits are bare OpenCV's
// on one thread, in the same order, run after run, for colour and grey frames of several sizes.
TEST_F(DetectTest, AFrameAloneGivesBareOpenCVsHitsInItsOrder) {
  // Set before any detection here; unlike the tests above, the maps below are compared exactly,
  // without sorting.
  RunOpenCVLoopsInPlace();
  const std::vector<std::string> files = {kFace, kCascades + "/haarcascade_eye.xml",
                                          kCascades + "/haarcascade_profileface.xml"};
  cv::Mat wide, grey;
  // A 1280x720 frame that is not square, and a one-channel grey copy of it, beside the two colour
  // pictures.
  cv::resize(threeAstronauts(), wide, cv::Size(1280, 720));
  cv::cvtColor(wide, grey, cv::COLOR_BGR2GRAY);
  const cv::Mat pictures[] = {astronaut(), threeAstronauts(), wide, grey};
  // One cascade alone, then all three together.
  for (std::size_t n : {std::size_t{1}, files.size()}) {
    // The first n files, loaded as plain paths so list[i] matches files[i].
    auto list = load(std::vector<std::string>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n)));
    for (std::size_t p = 0; p < std::size(pictures); ++p) {
      DetectionMap want;
      for (std::size_t i = 0; i < n; ++i) {
        cv::CascadeClassifier cc(files[i]);
        std::vector<cv::Rect> rects;
        cc.detectMultiScale(pictures[p], rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
        for (const auto& r : rects) want[list[i].Label].push_back(hit(list[i].Label, r.x, r.y, r.width, r.height));
      }
      // Two runs per picture, so the hits and their order must repeat from call to call.
      for (int run = 0; run < 2; ++run) {
        Frame f = frameOf(pictures[p]);
        DetectClassifiers(f, list);
        ASSERT_TRUE(f.Detections);
        EXPECT_EQ(*f.Detections, want) << n << " cascades, picture " << p << ", run " << run;
      }
    }
    for (auto& c : list) c.Close();
  }
}

// A clip alone has too few detections to fill the threads to the end: some of them run split
// by their scales, others whole, in one call. Every frame's hits are still bare OpenCV's on
// one thread, in its order.
TEST_F(DetectTest, AClipAloneGivesBareOpenCVsHitsInItsOrder) {
  RunOpenCVLoopsInPlace();
  const std::vector<std::string> files = {kFace, kCascades + "/haarcascade_eye.xml",
                                          kCascades + "/haarcascade_profileface.xml"};
  // The middle picture is a 512x900 strip from row 200 of the stacked image.
  const cv::Mat pictures[] = {astronaut(), threeAstronauts()(cv::Rect(0, 200, 512, 900)).clone(), noFace()};
  constexpr std::size_t kFrames = 10;
  for (std::size_t n : {std::size_t{1}, files.size()}) {
    auto list = load(std::vector<std::string>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n)));
    std::vector<DetectionMap> want(std::size(pictures));
    for (std::size_t p = 0; p < std::size(pictures); ++p)
      for (std::size_t i = 0; i < n; ++i) {
        cv::CascadeClassifier cc(files[i]);
        std::vector<cv::Rect> rects;
        cc.detectMultiScale(pictures[p], rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
        for (const auto& r : rects) want[p][list[i].Label].push_back(hit(list[i].Label, r.x, r.y, r.width, r.height));
      }
    std::vector<Frame> frames;
    // Frame i shows pictures[i % 3]; ten frames through one call.
    for (std::size_t i = 0; i < kFrames; ++i) frames.push_back(frameOf(pictures[i % std::size(pictures)]));
    DetectClassifiers(frames, list);
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(frames[i].Detections) << n << " cascades, frame " << i;
      // Compared without sorting: each frame's hits must be bare OpenCV's in its order.
      EXPECT_EQ(*frames[i].Detections, want[i % std::size(pictures)]) << n << " cascades, frame " << i;
    }
    for (auto& c : list) c.Close();
  }
}

// A cascade that takes every window it is tried at: its candidates are the positions that a
// detection scans, so grouped they differ from bare OpenCV's wherever a share of a split
// detection scans a row more or less of some scale than the whole detection would.
constexpr const char* kEveryWindow = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade>
  <stageType>BOOST</stageType>
  <featureType>HAAR</featureType>
  <height>24</height>
  <width>24</width>
  <stageParams><boostType>GAB</boostType><minHitRate>0.995</minHitRate><maxFalseAlarm>0.5</maxFalseAlarm>
    <weightTrimRate>0.95</weightTrimRate><maxDepth>1</maxDepth><maxWeakCount>1</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount><featSize>1</featSize><mode>BASIC</mode></featureParams>
  <stageNum>1</stageNum>
  <stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>-1.</stageThreshold>
    <weakClassifiers><_><internalNodes>0 -1 0 0.</internalNodes><leafValues>1. 1.</leafValues></_></weakClassifiers></_></stages>
  <features><_><rects><_>0 0 24 24 -1.</_><_>0 0 12 24 2.</_></rects></_></features>
</cascade>
</opencv_storage>
)";

// Split by scales, each share starting at another scale than the whole detection: OpenCV
// divides each call's rows into stripes by the width of its first scale, and where they fall
// short it leaves a scale's last row out. A frame alone, of many sizes, still gets exactly the
// rows bare OpenCV scans.
TEST_F(DetectTest, ASplitDetectionScansTheRowsOfBareOpenCV) {
  RunOpenCVLoopsInPlace();
  // The every-window cascade is written to a file so it loads through the same path as the others.
  const std::string file = at("every_window.xml");
  std::ofstream(file) << kEveryWindow;
  auto list = load({file});
  ASSERT_EQ(list.size(), 1u);
  cv::CascadeClassifier bare(file);
  // A fixed seed makes the random pictures, and so any mismatch, repeat from run to run.
  cv::RNG rng(7);
  int compared = 0;
  // Widths 40 to 130 in steps of 6 give 16 widths; with four heights that is 64 sizes, which the
  // final count checks.
  for (int width = 40; width <= 130; width += 6) {
    for (int height : {45, 70, 99, 128}) {
      cv::Mat grey(height, width, CV_8U);
      rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
      std::vector<cv::Rect> rects;
      bare.detectMultiScale(grey, rects, 1.1, 3, 0, cv::Size(0, 0), cv::Size(0, 0));
      DetectionMap want;
      for (const auto& r : rects) want["every_window.xml"].push_back(hit("every_window.xml", r.x, r.y, r.width, r.height));
      Frame f = frameOf(grey);
      DetectClassifiers(f, list);
      ASSERT_TRUE(f.Detections);
      // Exact and unsorted: the split detection must give the same grouped rectangles in the same
      // order as bare OpenCV.
      EXPECT_EQ(*f.Detections, want) << width << "x" << height;
      ++compared;
    }
  }
  EXPECT_GT(compared, 50);
  for (auto& c : list) c.Close();
}

// A detection that fails inside OpenCV (a frame of two channels, which it cannot turn grey)
// says so, once per cascade and frame, and stores nothing.
TEST_F(DetectTest, ADetectionThatFailsSaysWhatFailed) {
  auto list = load({kFace});
  // OpenCV's grey conversion does not take two channels, so detection fails inside the library.
  cv::Mat two(64, 64, CV_8UC2, cv::Scalar(10, 20));
  Frame f = frameOf(two);
  log::CaptureForTest logged;
  DetectClassifiers(f, list);
  ASSERT_TRUE(f.Detections);
  EXPECT_TRUE(f.Detections->empty());
  const auto lines = logged.lines();
  // One line for one cascade on one frame.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith("DetectClassifiers: haarcascade_frontalface_default.xml: "));
  // The whole message must fit on one log line.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  for (auto& c : list) c.Close();
}

}  // namespace ulmar
