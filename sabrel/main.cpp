// The classifier node: receives clips, runs every loaded Haar cascade on every frame, stores
// the detections in the clip and forwards it to the downstream receiver.

#include <cstdint>
#include <string>

#include "clipserver/node.h"
#include "frame/clip_options.h"
#include "vision/detect.h"
#include "vision/detect_pool.h"
#include "vision/opencv_loops.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "platform/waitgroup_timeout.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/memory_account.h"
#include "platform/waitgroup.h"
#include "sabrel/classify.h"

namespace {

using namespace ulmar;

constexpr int workerCount = 4;

struct Options : clipserver::NodeOptions {
  std::string sendoffAddr;
  std::string classifierGlob;
  std::int64_t motionPercent = 0;
};

Options parseOptions(int argc, char** argv) {
  static FlagSet flags;
  auto& sendoffAddr = flags.stringOption("sendoff", "127.0.0.1:8082", "address to forward classified clips");
  auto& classifierGlob = flags.stringOption("classifiers", "classifiers/*.xml", "glob pattern for Haar cascade XMLs");
  auto& motionPercent = flags.intOption(
      "motion-percent", 0,
      "minimum highest motion percent [0-100] required to classify and forward (0 = always classify)");
  auto node = clipserver::parseNodeOptions(flags, ":8081", argc, argv);
  return Options{std::move(node), sendoffAddr, classifierGlob, motionPercent};
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  // Shared with detached tasks that may outlive main's shutdown steps: never freed.
  const Options& opt = *new Options(parseOptions(argc, argv));

  setPBKDF2IterOrExit(opt.pbkdf2Iter);
  if (opt.motionPercent < 0 || opt.motionPercent > 100)
    log::fatal("motion-percent must be in [0, 100], got {}", opt.motionPercent);

  SetAuthTokenFromOptionOrEnv(opt.authToken);

  // Before OpenCV's first use: the detection threads run one detection each, its loops in place.
  RunOpenCVLoopsInPlace();

  auto loaded = LoadClassifiers({opt.classifierGlob});
  if (!loaded) log::fatal("LoadClassifiers: {}", loaded.error());
  // Used in place by every detection; it must never move or be destroyed while one may run.
  auto& classifiers = *new ClassifierList(std::move(*loaded));
  log::printf("Loaded {} classifier(s)", classifiers.size());

  // No thread of ours exists before this point, so every later thread inherits the mask.
  const Context ctx = clipserver::signalContext();
  // Clips queued here must never starve the detections that would free them: a detection's
  // shares fit the reserve.
  MemoryAccount::process().setWorkReserve(sabrel::workReserve(MemoryAccount::process().capacity()));
  const bool sealed = !opt.passphrase.empty();
  auto& in = clipserver::listenForClips(opt.listenAddr, ctx, [sealed](std::uint64_t n) { return sabrel::clipCost(n, sealed); });
  auto& sendoffChan = *new sabrel::SendoffChan(sabrel::sendoffChanCap);

  auto& classifyWg = *new WaitGroup();
  classifyWg.add(workerCount);
  clipserver::startWorkers(workerCount, [&clipChan = in.clipChan, &sendoffChan, &classifiers, &opt, &classifyWg] {
    sabrel::classifyWorker(clipChan, sendoffChan, classifiers, opt.motionPercent, opt.passphrase, classifyWg);
  });

  auto& sendoffWg = *new WaitGroup();
  sendoffWg.add(1);
  clipserver::startWorkers(1, [&sendoffChan, &opt, &sendoffWg] {
    sabrel::sendoffWorker(sendoffChan, opt.sendoffAddr, sendoffWg);
  });

  ctx.wait();

  clipserver::stopInbound(in);
  const bool classifiersIdle = WaitGroupTimeout(classifyWg, clipserver::shutdownGrace);
  if (!classifiersIdle) log::printf("Classifiers still busy; closing sendoff anyway");
  sendoffChan.close();
  if (!WaitGroupTimeout(sendoffWg, clipserver::shutdownGrace))
    log::printf("Sendoff still busy (coordinator retry?); exiting anyway");
  clipserver::logExit(in);
  ctx.cancel();
  // A worker still detecting may hold a cascade: then they end with the process instead.
  if (classifiersIdle) sabrel::closeClassifiers(classifiers);
  clipserver::exitNow(0);
}
