/*
 * Runs one received clip through decryption, the changed-pixel count, the no-motion drop,
 * re-encryption and a retried forward, returning at the first step that fails.
 */
#include "drumet/motion_step.h"

#include <utility>

#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/wire.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar::drumet {

// A 1,000,000-byte payload is charged 3,000,000 bytes, or 4,000,000 bytes when a passphrase is
// set.
std::uint64_t clipCost(std::uint64_t n, bool passphrase) { return (passphrase ? 4 : 3) * n; }

void processClip(Clip clp, const std::string& sabrelAddr, std::uint8_t threshold,
                 const std::string& passphrase) {
  if (!passphrase.empty()) {
    if (auto r = Decrypt(clp, passphrase); !r) {
      log::printf("Decrypt error: {}", r.error());
      return;
    }
  }
  if (auto r = CountChangedPixels(clp, threshold); !r) {
    log::printf("CountChangedPixels: {}", r.error());
    return;
  }
  // A peak of 0 means no pixel passed the threshold in any frame pair, so the clip goes no
  // further.
  if (GetHighestMotion(clp) <= 0) {
    log::printf("Dropped no-motion clip (source {})", escapeControls(clp.SourceData));
    return;
  }
  // Re-encrypting only with a passphrase sends the clip on in the same form it arrived.
  if (!passphrase.empty()) {
    if (auto r = Encrypt(clp, passphrase); !r) {
      log::printf("Encrypt error: {}", r.error());
      return;
    }
  }
  if (auto r = SendClipRetry(clp, sabrelAddr, forwardAttempts); !r) {
    log::printf("Forward to sabrel failed, clip dropped: {}", r.error());
    return;
  }
  log::printf("Forwarded clip to sabrel (motion: {}%)", GetHighestMotion(clp));
}

}  // namespace ulmar::drumet
