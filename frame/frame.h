#pragma once
// The records every node handles: Clip travels between nodes, Frame is the unit of
// capture and image work, Detection and Comparison are what the image work finds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/bytes.h"
#include "platform/error.h"
#include "platform/memory_account.h"

namespace ulmar {

struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Min is the top-left pixel, Max the pixel just beyond the bottom-right corner.
struct Rectangle {
  Point Min;
  Point Max;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

struct Detection {
  std::string DetectionTitle;
  std::uint64_t DetectionMajorVersion = 0;
  std::uint64_t DetectionMinorVersion = 0;
  std::string DetectionPostfix;
  Rectangle DetectionRegion;
  float DetectionCertainty = 0;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// Cascade label to the objects that cascade found.
using DetectionMap = std::map<std::string, std::vector<Detection>>;
// A frame and the clip it came from share one map; null means "no map".
using DetectionMapPtr = std::shared_ptr<DetectionMap>;

struct Comparison {
  Bytes Guid1;
  Bytes Guid2;
  std::int64_t PixelsChanged = 0;
  std::uint8_t Threshold = 0;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

struct Frame {
  Bytes PixelBytes;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::int64_t ImageType = 0;
  DetectionMapPtr Detections;
  std::int64_t Channels = 0;
  Bytes Guid;
  std::string SourceData;
  std::uint64_t Timestamp = 0;
};

struct Clip {
  // Not a field of the record: what the node holding the clip took for it from its memory
  // account, given back once the last copy is gone. First, so that it goes after the bytes.
  std::shared_ptr<MemoryHold> Held;
  std::vector<Bytes> PixelMats;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::int64_t Types = 0;
  std::vector<DetectionMapPtr> Detections;
  std::vector<Comparison> Comparisons;
  std::int64_t Channels = 0;
  std::vector<Bytes> Guids;
  std::string SourceData;
  std::vector<std::uint64_t> Timestamps;
  Bytes Salt;
  std::int64_t PBKDF2Iter = 0;

  // One frame per entry of PixelMats, sharing the clip's bytes and detection maps.
  std::vector<Frame> Sublimate() const;
  // Ok when PixelMats, Guids and Timestamps are equally long; else the first mismatch.
  Result<> CheckLenCorrelations() const;
};

// Detection maps compare by content; a null map equals an empty one.
bool sameDetections(const DetectionMapPtr& a, const DetectionMapPtr& b);
bool operator==(const Clip& a, const Clip& b);

inline bool isCV8U(std::int64_t t) { return (t & 7) == 0; }
inline std::int64_t matTypeChannels(std::int64_t t) { return ((t >> 3) & 511) + 1; }

}  // namespace ulmar
