#pragma once
// The latest frame of each camera, shared immutably by the cache and every stream
// that looked it up.

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "frame/bytes.h"
#include "pellam/frame_picture.h"
#include "platform/error.h"

namespace ulmar::pellam {

struct ClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

struct CachedFrame {
  Bytes PixelBytes;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::int64_t Channels = 0;
  std::uint64_t Timestamp = 0;
  ClockReading Updated;
  FramePicture picture;
};

using CachedFramePtr = std::shared_ptr<const CachedFrame>;

// Fresh while its age (now minus Updated, monotonic) is at most ttl.
inline bool isFresh(const CachedFrame& f, std::chrono::steady_clock::time_point now,
                    std::chrono::nanoseconds ttl) {
  return now - f.Updated.mono <= ttl;
}

class FrameCache {
 public:
  // Under the read lock; the record may be used after the lock is gone.
  CachedFramePtr lookup(const std::string& key) const;
  // Under the write lock: reads the clock, makes the record and replaces the key's entry.
  CachedFramePtr store(const std::string& key, Bytes pixels, std::uint64_t width,
                       std::uint64_t height, std::int64_t channels, std::uint64_t timestamp);
  // Under the write lock for the whole sweep: removes every entry older than ttl at now
  // and logs "Cache evicted: ..." for each. Returns how many it removed.
  std::size_t sweep(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds ttl);
  // The same with the clock read once the lock is held.
  std::size_t sweepNow(std::chrono::nanoseconds ttl);
  std::size_t size() const;

 private:
  std::size_t sweepLocked(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds ttl);

  mutable std::shared_mutex cacheMu;
  std::unordered_map<std::string, CachedFramePtr> cache;
};

struct Node;

// The cached frame of key while it is fresh at now, else none.
CachedFramePtr freshFrame(const Node& node, const std::string& key,
                          std::chrono::steady_clock::time_point now);

inline constexpr std::chrono::nanoseconds janitorPeriod = std::chrono::seconds(5);

// Sweeps node.cache every period (the first sweep one period after the start) until st stops.
void cacheJanitor(std::stop_token st, Node& node,
                  std::chrono::nanoseconds period = janitorPeriod);

}  // namespace ulmar::pellam
