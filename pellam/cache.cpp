/*
 * Keeps the latest frame of each camera key under a shared mutex. Lookups share the read lock and
 * return a shared pointer that stays usable after the lock is gone; stores and sweeps take the
 * write lock. A store replaces the entry with a new record, so a stream holding the old one keeps
 * it until it lets go. The janitor thread evicts entries older than the node's TTL on a ticker,
 * while freshFrame lets readers ignore stale entries not yet swept.
 */
#include "pellam/cache.h"

#include <mutex>
#include <thread>

#include "pellam/state.h"
#include "platform/duration.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/timer.h"

namespace ulmar::pellam {

CachedFramePtr FrameCache::lookup(const std::string& key) const {
  std::shared_lock lock(cacheMu);
  auto it = cache.find(key);
  return it == cache.end() ? nullptr : it->second;
}

CachedFramePtr FrameCache::store(const std::string& key, Bytes pixels, std::uint64_t width,
                                 std::uint64_t height, std::int64_t channels,
                                 std::uint64_t timestamp) {
  auto f = std::make_shared<CachedFrame>();
  f->PixelBytes = std::move(pixels);
  f->Width = width;
  f->Height = height;
  f->Channels = channels;
  f->Timestamp = timestamp;
  std::unique_lock lock(cacheMu);
  // The clock is read once the lock is held, as sweepNow's clock is, so a sweep never meets a
  // stamp later than its own now.
  f->Updated = ClockReading{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  // From here on the record is shared as const and is no longer changed.
  CachedFramePtr frozen = std::move(f);
  cache[key] = frozen;
  return frozen;
}

std::size_t FrameCache::sweep(std::chrono::steady_clock::time_point now,
                              std::chrono::nanoseconds ttl) {
  std::unique_lock lock(cacheMu);
  return sweepLocked(now, ttl);
}

std::size_t FrameCache::sweepNow(std::chrono::nanoseconds ttl) {
  std::unique_lock lock(cacheMu);
  return sweepLocked(std::chrono::steady_clock::now(), ttl);
}

std::size_t FrameCache::sweepLocked(std::chrono::steady_clock::time_point now,
                                    std::chrono::nanoseconds ttl) {
  std::size_t removed = 0;
  for (auto it = cache.begin(); it != cache.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second->Updated.mono);
    // Strictly greater, matching isFresh: with a ttl of 30 s, an entry exactly 30 s old stays and
    // one a nanosecond older goes.
    if (age > ttl) {
      log::printf("Cache evicted: {} (age: {})", escapeControls(it->first), age);
      it = cache.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

CachedFramePtr freshFrame(const Node& node, const std::string& key,
                          std::chrono::steady_clock::time_point now) {
  CachedFramePtr f = node.cache.lookup(key);
  if (!f || !isFresh(*f, now, node.cacheTTL)) return nullptr;
  return f;
}

std::size_t FrameCache::size() const {
  std::shared_lock lock(cacheMu);
  return cache.size();
}

void cacheJanitor(std::stop_token st, Node& node, std::chrono::nanoseconds period) {
  Ticker ticker(period);
  for (bool running = true; running;) {
    bool waited = false;
    guarded(
        [&] {
          // If the wait throws, running keeps its old value and waited stays false. If the sweep
          // throws, the wait already happened, so no extra sleep follows.
          running = ticker.wait(st);
          waited = true;
          if (running) node.cache.sweepNow(node.cacheTTL);
        },
        [](std::string_view fault) { log::printf("Cache sweep error: {}", fault); });
    // A wait that failed waited for nothing: the next try comes a period later.
    if (!waited) std::this_thread::sleep_for(period);
  }
}

}  // namespace ulmar::pellam
