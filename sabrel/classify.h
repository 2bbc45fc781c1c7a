#pragma once
// What the classifier node does with each received clip (classifyClip), the tasks that run
// it and forward the results, and the release of the cascades at the end.

#include <cstdint>
#include <string>

#include "vision/detect.h"
#include "frame/frame.h"
#include "platform/queue.h"
#include "platform/waitgroup.h"

namespace ulmar::sabrel {

// Classified clips on their way to the one sending task.
using SendoffChan = BoundedQueue<Clip>;
using ClipChan = BoundedQueue<Clip>;

inline constexpr std::size_t sendoffChanCap = 8;
// Attempts of each send to the downstream receiver.
inline constexpr int sendoffAttempts = 6;
// Motion is measured here with this threshold when a clip brings no comparisons.
inline constexpr std::uint8_t ownThreshold = 30;

// The most a clip of an n-byte payload costs this node as Peer bytes while it holds it: 2 n,
// with a passphrase 3 n for the sealed copy beside the payload, and a quarter of n more for the
// rounding of these buffers to huge pages. A send writes from the clip's own bytes and copies
// none, so the second n is room beyond the payload: the motion scratch (at most 5/6 n, before
// detection) fits in it with a margin. Detection's own buffers are Work bytes of their own.
std::uint64_t clipCost(std::uint64_t n, bool passphrase);

// Of the account's capacity, what Peer bytes must leave free for detection: half. Measured:
// bare OpenCV's peak for one 1920x1080 frame and one cascade is 205 MB resident (445 MB with
// three cascades at once), so that under a 512 MB group (384 MiB capacity) one such detection
// runs whole beside two queued clips of six such frames.
std::uint64_t workReserve(std::uint64_t capacity);

// Decrypts, measures when the clip carries no comparisons, applies the motion gate, runs
// every cascade on every frame, re-encrypts and queues the clip on sendoff. Every drop is
// logged; nothing is returned.
void classifyClip(Clip clp, SendoffChan& sendoff, ClassifierList& classifiers, std::int64_t motionPercent,
                  const std::string& passphrase);

// Runs classifyClip on each clip of clipChan until it is closed and empty, then counts
// itself off classifyWg.
void classifyWorker(ClipChan& clipChan, SendoffChan& sendoff, ClassifierList& classifiers,
                    std::int64_t motionPercent, const std::string& passphrase, WaitGroup& classifyWg);

// Sends each clip of sendoff to sendoffAddr, one at a time, until the queue is closed and
// empty, then counts itself off sendoffWg.
void sendoffWorker(SendoffChan& sendoff, const std::string& sendoffAddr, WaitGroup& sendoffWg);

// Releases every cascade in load order; no detection may still be using them.
void closeClassifiers(ClassifierList& classifiers);

}  // namespace ulmar::sabrel
