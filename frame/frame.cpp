/*
 * Turns a clip into per-frame records, checks a clip's per-frame lists agree in length, and
 * compares clips. Sublimate gives each Frame the clip-wide fields, plus the detections, guid and
 * timestamp at its index when that list reaches it. CheckLenCorrelations is the length check
 * Validate runs first. Clip equality compares detection maps by content.
 */
#include "frame/frame.h"

namespace ulmar {

std::vector<Frame> Clip::Sublimate() const {
  std::vector<Frame> frames;
  frames.reserve(PixelMats.size());
  for (std::size_t i = 0; i < PixelMats.size(); ++i) {
    Frame f;
    f.PixelBytes = PixelMats[i];
    f.Width = Width;
    f.Height = Height;
    f.ImageType = Types;
    f.Channels = Channels;
    f.SourceData = SourceData;
    // A shorter list leaves the frame's default: with 3 pixel mats and 2 guids, frame 2 keeps a
    // default Guid.
    if (i < Detections.size()) f.Detections = Detections[i];
    if (i < Guids.size()) f.Guid = Guids[i];
    if (i < Timestamps.size()) f.Timestamp = Timestamps[i];
    frames.push_back(std::move(f));
  }
  return frames;
}

Result<> Clip::CheckLenCorrelations() const {
  if (PixelMats.size() != Guids.size())
    return fail(errorf("clip has {} pixel frames but {} guids", PixelMats.size(), Guids.size()));
  if (Guids.size() != Timestamps.size())
    return fail(errorf("clip has {} guids but {} timestamps", Guids.size(), Timestamps.size()));
  return {};
}

bool sameDetections(const DetectionMapPtr& a, const DetectionMapPtr& b) {
  // When either pointer is null, both sides must be null or empty: null against an empty map is
  // equal, null against a map with one entry is not.
  if (!a || !b) return (!a || a->empty()) && (!b || b->empty());
  return *a == *b;
}

bool operator==(const Clip& a, const Clip& b) {
  // Held is not compared, so two clips that differ only in their memory hold are equal.
  if (a.Detections.size() != b.Detections.size()) return false;
  for (std::size_t i = 0; i < a.Detections.size(); ++i)
    if (!sameDetections(a.Detections[i], b.Detections[i])) return false;
  return a.PixelMats == b.PixelMats && a.Width == b.Width && a.Height == b.Height && a.Types == b.Types &&
         a.Comparisons == b.Comparisons && a.Channels == b.Channels && a.Guids == b.Guids &&
         a.SourceData == b.SourceData && a.Timestamps == b.Timestamps && a.Salt == b.Salt &&
         a.PBKDF2Iter == b.PBKDF2Iter;
}

}  // namespace ulmar
