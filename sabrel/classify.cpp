/*
 * Runs the classifier node's path for each clip, plus its two worker loops. classifyWorker takes
 * clips from the inbound queue and runs classifyClip on each. classifyClip decrypts, measures
 * motion, applies the gate, detects on copies of the frames' maps, re-encrypts and puts the clip
 * on the sendoff queue. sendoffWorker drains that queue into the downstream sender. Each loop
 * marks its WaitGroup done once get returns empty, which is what shutdown waits for.
 */
#include "sabrel/classify.h"

#include <memory>
#include <utility>
#include <vector>

#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/wire.h"
#include "platform/guard.h"
#include "platform/log.h"

namespace ulmar::sabrel {

// Example: n = 1000 costs 2·1000 + 250 = 2250 without a passphrase and 3·1000 + 250 = 3250 with
// one.
std::uint64_t clipCost(std::uint64_t n, bool passphrase) { return (passphrase ? 3 : 2) * n + n / 4; }

std::uint64_t workReserve(std::uint64_t capacity) { return capacity / 2; }

void classifyClip(Clip clp, SendoffChan& sendoff, ClassifierList& classifiers, std::int64_t motionPercent,
                  const std::string& passphrase) {
  if (!passphrase.empty()) {
    if (auto r = Decrypt(clp, passphrase); !r) {
      log::printf("Decrypt error: {}", r.error());
      return;
    }
  }
  if (clp.Comparisons.empty()) {
    if (auto r = CountChangedPixels(clp, ownThreshold); !r) {
      log::printf("CountChangedPixels: {}", r.error());
      return;
    }
  }
  const std::int64_t highest = GetHighestMotion(clp);
  // A motionPercent of 0 turns the gate off, so every clip goes on to detection.
  if (motionPercent > 0 && highest < motionPercent) {
    log::printf("Dropped clip with motion={}% (below {}% threshold)", highest, motionPercent);
    return;
  }

  std::vector<Frame> frames = clp.Sublimate();
  // One slot per frame, refilled after detection so that slot i holds frame i's map.
  clp.Detections.assign(frames.size(), nullptr);
  // The maps are shared pointers: a copy of the clip held elsewhere must not see this pass.
  for (Frame& frm : frames)
    if (frm.Detections) frm.Detections = std::make_shared<DetectionMap>(*frm.Detections);
  // Every frame at once: the frames are independent, and one clip alone fills every core.
  DetectClassifiers(frames, classifiers);
  for (std::size_t i = 0; i < frames.size(); ++i) clp.Detections[i] = frames[i].Detections;
  // Frees the frames' storage before encryption and the send, which no longer need it.
  frames.clear();

  if (!passphrase.empty()) {
    if (auto r = Encrypt(clp, passphrase); !r) {
      log::printf("Encrypt error: {}", r.error());
      return;
    }
  }
  bool hasDetection = false;
  for (const auto& m : clp.Detections)
    if (m && !m->empty()) hasDetection = true;
  log::printf("Forwarding clip with motion={}% (detections: {})", highest, hasDetection);
  // A false put means the queue was closed for shutdown, so the clip is dropped and only logged.
  if (!sendoff.put(std::move(clp)))
    log::printf("Dropped classified clip with motion={}%: sendoff queue closed for shutdown", highest);
}

void classifyWorker(ClipChan& clipChan, SendoffChan& sendoff, ClassifierList& classifiers,
                    std::int64_t motionPercent, const std::string& passphrase, WaitGroup& classifyWg) {
  // A fault on one clip (say, memory running out) costs that clip only, not the node.
  while (auto clp = clipChan.get())
    guardedClip(clp->SourceData,
                [&] { classifyClip(std::move(*clp), sendoff, classifiers, motionPercent, passphrase); });
  classifyWg.done();
}

void sendoffWorker(SendoffChan& sendoff, const std::string& sendoffAddr, WaitGroup& sendoffWg) {
  while (auto clp = sendoff.get()) {
    guardedClip(clp->SourceData, [&] {
      if (auto r = SendClipRetry(*clp, sendoffAddr, sendoffAttempts); !r)
        log::printf("Sendoff to {} failed, clip dropped: {}", sendoffAddr, r.error());
    });
  }
  sendoffWg.done();
}

void closeClassifiers(ClassifierList& classifiers) {
  for (auto& c : classifiers) c.Close();
}

}  // namespace ulmar::sabrel
