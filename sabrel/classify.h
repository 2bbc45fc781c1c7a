#pragma once
// What the classifier node does with each received clip (classifyClip), the tasks that run
// it and forward the results, and the release of the cascades at the end.

#include <cstdint>
#include <string>

#include "frame/detect.h"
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
