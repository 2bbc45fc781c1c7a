// The motion node: receives clips, drops those without motion between consecutive frames
// and forwards the others to the classifier node.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "clipserver/clipserver.h"
#include "drumet/motion_step.h"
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

namespace {

using namespace ulmar;
using namespace std::chrono_literals;

constexpr int workerCount = 4;
constexpr std::size_t connLimit = clipserver::connLimit;
constexpr std::size_t clipChanCap = clipserver::clipChanCap;
constexpr std::chrono::nanoseconds shutdownGrace = 5s;

struct Options {
  std::string listenAddr;
  std::string sabrelAddr;
  std::int64_t threshold = 0;
  std::string passphrase;
  std::string authToken;
  std::int64_t pbkdf2Iter = 0;
};

Options parseOptions(int argc, char** argv) {
  // Lives for the whole process: blankInArgv keeps pointers into argv.
  static FlagSet flags;
  auto& listenAddr = flags.stringOption("listen", ":8083", "address to listen for incoming clips");
  auto& sabrelAddr = flags.stringOption("sabrel", "127.0.0.1:8081", "address to forward clips with motion to sabrel");
  auto& threshold = flags.intOption("threshold", 30, "pixel-value sensitivity (0-255) for motion detection comparison");
  auto& passphrase = flags.stringOption("passphrase", "", "decryption passphrase (empty = no encryption)");
  auto& authToken = flags.stringOption("auth-token", "", "shared pipeline auth token (or ULMAR_AUTH_TOKEN)");
  auto& pbkdf2Iter = flags.intOption("pbkdf2-iters", DefaultPBKDF2Iter(),
                                     "PBKDF2 iterations for clip encryption (1..1000000)");
  flags.parseOrExit(argc, argv);
  // Secrets must not show in process listings; the parsed copies stay.
  flags.blankInArgv("passphrase");
  flags.blankInArgv("auth-token");
  return Options{listenAddr, sabrelAddr, threshold, passphrase, authToken, pbkdf2Iter};
}

[[noreturn]] void exitNow(int status) {
  // Tasks that are still running end with the process; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  RunOpenCVLoopsInPlace();
  const Options opt = parseOptions(argc, argv);

  if (opt.threshold < 0 || opt.threshold > 255)
    log::fatal("threshold must be in [0, 255], got {}", opt.threshold);
  if (opt.pbkdf2Iter < 1 || opt.pbkdf2Iter > MaxPBKDF2Iter)
    log::fatal("pbkdf2-iters must be in [1, {}], got {}", MaxPBKDF2Iter, opt.pbkdf2Iter);
  SetDefaultPBKDF2Iter(opt.pbkdf2Iter);

  SetAuthTokenFromOptionOrEnv(opt.authToken);

  // No thread of ours exists before this point, so every later thread inherits the blocked mask.
  blockStopSignals();
  const Context ctx;
  startTasksOrExit([&] { watchStopSignals(ctx); });

  // Shared with detached tasks that may outlive main's shutdown steps: never freed.
  auto& clipChan = *new clipserver::ClipChan(clipChanCap);
  auto& connSem = *new clipserver::ConnSem(connLimit);

  auto listened = TcpListener::listen(opt.listenAddr);
  if (!listened) log::fatal("Listen {}: {}", opt.listenAddr, listened.error());
  TcpListener& ln = *listened->release();
  log::printf("Listening on {}", opt.listenAddr);

  auto& acceptWg = *new WaitGroup();
  auto* keepRejected = new std::shared_ptr<MalformedAttempts>(NewMalformedAttempts());
  MalformedAttempts& rejected = **keepRejected;

  startTasksOrExit([&] { clipserver::start(clipserver::Server{ln, connSem, acceptWg, rejected, clipChan}, ctx); });

  auto& procWg = *new WaitGroup();
  procWg.add(workerCount);
  const auto threshold = static_cast<std::uint8_t>(opt.threshold);
  startTasksOrExit([&] {
    for (int i = 0; i < workerCount; ++i) {
      std::thread([&clipChan, &procWg, &opt, threshold] {
        while (auto clp = clipChan.get()) {
          guardedClip(clp->SourceData, [&] {
            drumet::processClip(std::move(*clp), opt.sabrelAddr, threshold, opt.passphrase);
          });
        }
        procWg.done();
      }).detach();
    }
  });

  ctx.wait();

  log::printf("Shutting down...");
  ln.close();
  if (!WaitGroupTimeout(acceptWg, shutdownGrace))
    log::printf("Inbound handlers did not drain; closing channel anyway");
  clipChan.close();
  if (!WaitGroupTimeout(procWg, shutdownGrace))
    log::printf("Workers still busy (downstream retry?); exiting anyway");
  if (const auto total = rejected.Total(); total > 0)
    log::printf("Rejected {} malformed clips from the network", total);
  log::printf("Exiting");
  exitNow(0);
}
