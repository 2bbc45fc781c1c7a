// The motion node: receives clips, drops those without motion between consecutive frames
// and forwards the others to the classifier node.

#include <cstdint>
#include <string>

#include "clipserver/node.h"
#include "drumet/motion_step.h"
#include "frame/clip_options.h"
#include "vision/opencv_loops.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "platform/waitgroup_timeout.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/waitgroup.h"

namespace {

using namespace ulmar;

constexpr int workerCount = 4;

struct Options : clipserver::NodeOptions {
  std::string sabrelAddr;
  std::int64_t threshold = 0;
};

Options parseOptions(int argc, char** argv) {
  static FlagSet flags;
  auto& sabrelAddr = flags.stringOption("sabrel", "127.0.0.1:8081", "address to forward clips with motion to sabrel");
  auto& threshold = flags.intOption("threshold", 30, "pixel-value sensitivity (0-255) for motion detection comparison");
  auto node = clipserver::parseNodeOptions(flags, ":8083", argc, argv);
  return Options{std::move(node), sabrelAddr, threshold};
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  RunOpenCVLoopsInPlace();
  const Options opt = parseOptions(argc, argv);

  if (opt.threshold < 0 || opt.threshold > 255)
    log::fatal("threshold must be in [0, 255], got {}", opt.threshold);
  setPBKDF2IterOrExit(opt.pbkdf2Iter);

  SetAuthTokenFromOptionOrEnv(opt.authToken);

  // No thread of ours exists before this point, so every later thread inherits the blocked mask.
  const Context ctx = clipserver::signalContext();
  // Shared with detached tasks that may outlive main's shutdown steps: never freed.
  const bool sealed = !opt.passphrase.empty();
  auto& in = clipserver::listenForClips(opt.listenAddr, ctx, [sealed](std::uint64_t n) { return drumet::clipCost(n, sealed); });

  auto& procWg = *new WaitGroup();
  procWg.add(workerCount);
  const auto threshold = static_cast<std::uint8_t>(opt.threshold);
  clipserver::startWorkers(workerCount, [&clipChan = in.clipChan, &procWg, &opt, threshold] {
    while (auto clp = clipChan.get()) {
      guardedClip(clp->SourceData, [&] {
        drumet::processClip(std::move(*clp), opt.sabrelAddr, threshold, opt.passphrase);
      });
    }
    procWg.done();
  });

  ctx.wait();

  clipserver::stopInbound(in);
  if (!WaitGroupTimeout(procWg, clipserver::shutdownGrace))
    log::printf("Workers still busy (downstream retry?); exiting anyway");
  clipserver::logExit(in);
  clipserver::exitNow(0);
}
