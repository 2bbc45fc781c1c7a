// The camera node: finds capture devices, cuts their frames into clips and sends them on.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <opencv2/core/utils/logger.hpp>

#include "frame/clip_options.h"
#include "vision/opencv_loops.h"
#include "frame/token.h"
#include "platform/waitgroup_timeout.h"
#include "hollin/cameras.h"
#ifdef HOLLIN_PLAYED_CAMERAS
#include "hollin/testsource.h"
#endif
#include "platform/duration.h"
#include "platform/flags.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::hollin;
using namespace std::chrono_literals;

namespace {

// More probes than this at once would be a mistyped range, not a camera host.
constexpr std::int64_t maxScanIndices = 1024;

}  // namespace

int main(int argc, char** argv) {
  // Setup that runs before any flag is read.
  raiseDescriptorLimit();
  RunOpenCVLoopsInPlace();
  // Stop signals are blocked before any thread starts; the task started below with
  // watchStopSignals is the one that deals with them.
  blockStopSignals();
  // OpenCV and its back ends would otherwise warn on every index that does not open.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

  FlagSet flags;
  auto& drumetAddr = flags.stringOption("drumet", "127.0.0.1:8083", "drumet motion detection address");
  auto& camMin = flags.intOption("min-cam", 0, "minimum camera index to scan");
  auto& camMax = flags.intOption("max-cam", 10, "maximum camera index to scan (at most 1024 indices from min-cam)");
  auto& clipDur = flags.durationOption("clip-duration", 10s, "duration of each clip");
  auto& rescanInterval = flags.durationOption("rescan-interval", 10s, "interval between hotplug rescans");
  auto& username = flags.stringOption("user", "ulmar", "username for frame source data");
  auto& cameraID = flags.stringOption("camera-id", "", "camera identifier prefix (required)");
  auto& videoFPS = flags.intOption(
      "video-fps", 5, "max frames per second read from the camera and stored in clips (0 = device native rate)");
  auto& videoWidth = flags.intOption("video-width", 0, "capture width in pixels (0 = device default)");
  auto& videoHeight = flags.intOption("video-height", 0, "capture height in pixels (0 = device default)");
  const ClipOptions clip = addClipOptions(flags, "encryption passphrase (empty = no encryption)");
  flags.parseOrExit(argc, argv);
  blankClipSecrets(flags);

  // A missing camera-id prints usage and returns 1 rather than going through log::fatal.
  if (cameraID.empty()) {
    std::fputs("-camera-id is required\n", stderr);
    std::fputs(flags.usage(argc > 0 ? argv[0] : "hollin").c_str(), stderr);
    return 1;
  }
  setPBKDF2IterOrExit(clip.pbkdf2Iter);
  // 0 means the device's native rate, per the flag's help text.
  if (videoFPS < 0 || videoFPS > 60) log::fatal("video-fps must be in [0, 60], got {}", videoFPS);
  if (videoWidth < 0 || videoHeight < 0)
    log::fatal("video dimensions must be >= 0, got {}x{}", videoWidth, videoHeight);
  if (clipDur <= 0s) log::fatal("clip-duration must be > 0, got {}", clipDur);
  if (rescanInterval <= 0s) log::fatal("rescan-interval must be > 0, got {}", rescanInterval);
  // Computed in unsigned arithmetic so the difference cannot overflow. Example: min 0, max 1024 is
  // 1025 indices and fails; max 1023 passes. When min is above max the check is skipped and every
  // rescan reports an empty range.
  if (camMin <= camMax &&
      static_cast<std::uint64_t>(camMax) - static_cast<std::uint64_t>(camMin) >= maxScanIndices)
    log::fatal("min-cam..max-cam must span at most {} indices, got [{}, {}]", maxScanIndices, camMin, camMax);

  SetAuthTokenFromOptionOrEnv(clip.authToken);

#ifdef HOLLIN_PLAYED_CAMERAS
  if (std::string problem; !installTestCamerasFromEnv(problem)) log::fatal("{}", problem);
#endif

  Context root;
  startTasksOrExit([&] { watchStopSignals(root); });

  auto table = std::make_shared<CameraTable>();
  // Built once; rescanLoop gets its own copy.
  ScanSettings scan{camMin, camMax,
                    CameraSettings{drumetAddr, clipDur, username, cameraID, clip.passphrase, videoFPS, videoWidth,
                                   videoHeight}};
  // Added before the task starts so the wait at shutdown cannot pass before the task has even
  // begun.
  table->rebalanceWg.add(1);
  startTasksOrExit([&] { std::thread(rescanLoop, root, table, rescanInterval, scan).detach(); });

  // Blocks until root ends.
  root.wait();
  log::printf("Shutting down...");
  {
    std::lock_guard lk(table->camerasMu);
    // Supervisors need camerasMu to remove themselves, so none leaves the table while it is being
    // walked.
    for (const auto& [idx, h] : table->cameras) h->cancel();
  }
  // The rescan task ends once root has ended; it is waited for before the supervisors it may have
  // started.
  table->rebalanceWg.wait();
  // Supervisors get at most 5 s.
  if (WaitGroupTimeout(table->wg, 5s))
    log::printf("All cameras stopped");
  else
    log::printf("Forced shutdown after timeout");
  // Camera tasks still running end with the process.
  std::fflush(nullptr);
  // _Exit skips destructors and atexit handlers, so threads still running never meet destroyed
  // globals; for the same reason output is flushed by hand just before.
  std::_Exit(0);
}
