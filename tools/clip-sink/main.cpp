// clip-sink: a downstream receiver for tests and the demo. Takes clips by the clip transfer
// protocol (one clip per connection, nothing written back) and prints one line per clip.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "clipserver/clipserver.h"
#include "frame/encrypt.h"
#include "vision/motion.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "platform/waitgroup_timeout.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/tcp.h"
#include "platform/waitgroup.h"

namespace {

using namespace ulmar;
using namespace std::chrono_literals;

// source, frames, size, highest motion, comparisons, then every detection as
// frame:label:minX,minY,maxX,maxY ("none" without any).
std::string describe(const Clip& clp) {
  std::string dets;
  for (std::size_t i = 0; i < clp.Detections.size(); ++i) {
    // Entries for frames without detections are null and are skipped; i is the frame index printed
    // before each detection.
    if (!clp.Detections[i]) continue;
    for (const auto& [label, list] : *clp.Detections[i])
      for (const auto& d : list)
        dets += fmt::format("{}{}:{}:{},{},{},{}", dets.empty() ? "" : " ", i, quote(label),
                            d.DetectionRegion.Min.X, d.DetectionRegion.Min.Y, d.DetectionRegion.Max.X,
                            d.DetectionRegion.Max.Y);
  }
  return fmt::format("clip source={} frames={} size={}x{}x{} motion={}% comparisons={} detections={}",
                     quote(clp.SourceData), clp.PixelMats.size(), clp.Width, clp.Height, clp.Channels,
                     GetHighestMotion(clp), clp.Comparisons.size(), dets.empty() ? "none" : dets);
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  static FlagSet flags;
  auto& listenAddr = flags.stringOption("listen", ":8082", "address to listen for clips");
  auto& passphrase = flags.stringOption("passphrase", "", "decryption passphrase (empty = clips arrive unencrypted)");
  auto& authToken = flags.stringOption("auth-token", "", "shared pipeline auth token (or ULMAR_AUTH_TOKEN)");
  flags.parseOrExit(argc, argv);
  // Blanked once parseOrExit has read their values, so later code uses the parsed options rather
  // than argv.
  flags.blankInArgv("passphrase");
  flags.blankInArgv("auth-token");

  SetAuthTokenFromOptionOrEnv(authToken);

  blockStopSignals();
  const Context ctx;
  startTasksOrExit([&] { watchStopSignals(ctx); });

  // Made with new and never deleted: the detached printing thread and the server tasks hold
  // references to these, and the program ends by _Exit without running destructors.
  auto& clipChan = *new clipserver::ClipChan(clipserver::clipChanCap);
  auto& connSem = *new clipserver::ConnSem(clipserver::connLimit);
  auto listened = TcpListener::listen(listenAddr);
  if (!listened) log::fatal("Listen {}: {}", listenAddr, listened.error());
  TcpListener& ln = *listened->release();
  // The bound address, so that a caller that asked for port 0 learns the port.
  log::printf("Listening on {}", ln.addr());

  auto& acceptWg = *new WaitGroup();
  // The heap-held shared_ptr keeps the MalformedAttempts alive behind the server's reference until
  // _Exit.
  auto* keepRejected = new std::shared_ptr<MalformedAttempts>(NewMalformedAttempts());
  MalformedAttempts& rejected = **keepRejected;
  startTasksOrExit([&] { clipserver::start(clipserver::Server{ln, connSem, acceptWg, rejected, clipChan}, ctx); });

  auto& printWg = *new WaitGroup();
  printWg.add(1);
  startTasksOrExit([&] {
    std::thread([&clipChan, &printWg, pass = passphrase] {
      // Runs until get yields no clip. printWg.done afterwards is what main waits for after
      // closing clipChan.
      while (auto clp = clipChan.get()) {
        guardedClip(clp->SourceData, [&] {
          if (!pass.empty()) {
            if (auto r = Decrypt(*clp, pass); !r) {
              log::printf("Decrypt error (source {}): {}", quote(clp->SourceData), r.error());
              // Only this clip is dropped; the thread goes on with the next.
              return;
            }
          }
          std::string line = describe(*clp);
          std::fputs((line + "\n").c_str(), stdout);
          // Flushed per line so a reader on a pipe sees each clip as it arrives rather than when
          // the buffer fills.
          std::fflush(stdout);
        });
      }
      printWg.done();
    }).detach();
  });

  // Shutdown order: wait for a stop signal, then close the listener so no connection is accepted,
  // and give accept tasks up to 5 s. Then close the channel so the printer drains and ends, and
  // give it up to 5 s.
  ctx.wait();
  ln.close();
  WaitGroupTimeout(acceptWg, 5s);
  clipChan.close();
  WaitGroupTimeout(printWg, 5s);
  std::fflush(nullptr);
  // _Exit runs no destructors or atexit handlers, so stdio buffers are flushed by hand just
  // before. The exit status is always 0.
  std::_Exit(0);
}
