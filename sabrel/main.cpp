// The classifier node: receives clips, runs every loaded Haar cascade on every frame, stores
// the detections in the clip and forwards it to the downstream receiver.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "clipserver/clipserver.h"
#include "frame/detect.h"
#include "frame/detect_pool.h"
#include "frame/encrypt.h"
#include "frame/opencv_loops.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wait.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/tcp.h"
#include "platform/waitgroup.h"
#include "sabrel/classify.h"

namespace {

using namespace ulmar;
using namespace std::chrono_literals;

constexpr int workerCount = 4;
constexpr std::size_t connLimit = clipserver::connLimit;
constexpr std::size_t clipChanCap = clipserver::clipChanCap;
constexpr std::chrono::nanoseconds shutdownGrace = 5s;

struct Options {
  std::string listenAddr;
  std::string sendoffAddr;
  std::string classifierGlob;
  std::int64_t motionPercent = 0;
  std::string passphrase;
  std::string authToken;
  std::int64_t pbkdf2Iter = 0;
};

Options parseOptions(int argc, char** argv) {
  // Lives for the whole process: blankInArgv keeps pointers into argv.
  static FlagSet flags;
  auto& listenAddr = flags.stringOption("listen", ":8081", "address to listen for incoming clips");
  auto& sendoffAddr = flags.stringOption("sendoff", "127.0.0.1:8082", "address to forward classified clips");
  auto& classifierGlob = flags.stringOption("classifiers", "classifiers/*.xml", "glob pattern for Haar cascade XMLs");
  auto& motionPercent = flags.intOption(
      "motion-percent", 0,
      "minimum highest motion percent [0-100] required to classify and forward (0 = always classify)");
  auto& passphrase = flags.stringOption("passphrase", "", "decryption passphrase (empty = no encryption)");
  auto& authToken = flags.stringOption("auth-token", "", "shared pipeline auth token (or ULMAR_AUTH_TOKEN)");
  auto& pbkdf2Iter = flags.intOption("pbkdf2-iters", DefaultPBKDF2Iter(),
                                     "PBKDF2 iterations for clip encryption (1..1000000)");
  flags.parseOrExit(argc, argv);
  // Secrets must not show in process listings; the parsed copies stay.
  flags.blankInArgv("passphrase");
  flags.blankInArgv("auth-token");
  return Options{listenAddr, sendoffAddr, classifierGlob, motionPercent, passphrase, authToken, pbkdf2Iter};
}

[[noreturn]] void exitNow(int status) {
  // Tasks that are still running end with the process; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  // Shared with detached tasks that may outlive main's shutdown steps: never freed.
  const Options& opt = *new Options(parseOptions(argc, argv));

  if (opt.pbkdf2Iter < 1 || opt.pbkdf2Iter > MaxPBKDF2Iter)
    log::fatal("pbkdf2-iters must be in [1, {}], got {}", MaxPBKDF2Iter, opt.pbkdf2Iter);
  if (opt.motionPercent < 0 || opt.motionPercent > 100)
    log::fatal("motion-percent must be in [0, 100], got {}", opt.motionPercent);
  SetDefaultPBKDF2Iter(opt.pbkdf2Iter);

  SetAuthTokenFromOptionOrEnv(opt.authToken);

  // Before OpenCV's first use: the detection threads run one detection each, its loops in place.
  RunOpenCVLoopsInPlace();

  auto loaded = LoadClassifiers({opt.classifierGlob});
  if (!loaded) log::fatal("LoadClassifiers: {}", loaded.error());
  // Used in place by every detection; it must never move or be destroyed while one may run.
  auto& classifiers = *new ClassifierList(std::move(*loaded));
  log::printf("Loaded {} classifier(s)", classifiers.size());

  // No thread of ours exists before this point, so every later thread inherits the mask.
  blockStopSignals();
  const Context ctx;
  startTasksOrExit([&] { watchStopSignals(ctx); });

  auto& clipChan = *new clipserver::ClipChan(clipChanCap);
  auto& sendoffChan = *new sabrel::SendoffChan(sabrel::sendoffChanCap);
  auto& connSem = *new clipserver::ConnSem(connLimit);

  auto listened = TcpListener::listen(opt.listenAddr);
  if (!listened) log::fatal("Listen {}: {}", opt.listenAddr, listened.error());
  TcpListener& ln = *listened->release();
  log::printf("Listening on {}", opt.listenAddr);

  auto& acceptWg = *new WaitGroup();
  auto* keepRejected = new std::shared_ptr<MalformedAttempts>(NewMalformedAttempts());
  MalformedAttempts& rejected = **keepRejected;

  startTasksOrExit([&] { clipserver::start(clipserver::Server{ln, connSem, acceptWg, rejected, clipChan}, ctx); });

  auto& classifyWg = *new WaitGroup();
  classifyWg.add(workerCount);
  startTasksOrExit([&] {
    for (int i = 0; i < workerCount; ++i) {
      std::thread([&clipChan, &sendoffChan, &classifiers, &opt, &classifyWg] {
        sabrel::classifyWorker(clipChan, sendoffChan, classifiers, opt.motionPercent, opt.passphrase, classifyWg);
      }).detach();
    }
  });

  auto& sendoffWg = *new WaitGroup();
  sendoffWg.add(1);
  startTasksOrExit([&] {
    std::thread([&sendoffChan, &opt, &sendoffWg] {
      sabrel::sendoffWorker(sendoffChan, opt.sendoffAddr, sendoffWg);
    }).detach();
  });

  ctx.wait();

  log::printf("Shutting down...");
  ln.close();
  if (!WaitGroupTimeout(acceptWg, shutdownGrace))
    log::printf("Inbound handlers did not drain; closing channel anyway");
  clipChan.close();
  const bool classifiersIdle = WaitGroupTimeout(classifyWg, shutdownGrace);
  if (!classifiersIdle) log::printf("Classifiers still busy; closing sendoff anyway");
  sendoffChan.close();
  if (!WaitGroupTimeout(sendoffWg, shutdownGrace))
    log::printf("Sendoff still busy (coordinator retry?); exiting anyway");
  if (const auto total = rejected.Total(); total > 0)
    log::printf("Rejected {} malformed clips from the network", total);
  log::printf("Exiting");
  ctx.cancel();
  // A worker still detecting may hold a cascade: then they end with the process instead.
  if (classifiersIdle) sabrel::closeClassifiers(classifiers);
  exitNow(0);
}
