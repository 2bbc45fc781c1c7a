// pellam: the live-view node. Frames arrive on a plain TCP ingest; browsers watch each
// registered camera as an MJPEG stream over HTTPS.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pellam/cache.h"
#include "pellam/config.h"
#include "pellam/https.h"
#include "pellam/ingest.h"
#include "pellam/loop.h"
#include "pellam/picture.h"
#include "pellam/state.h"
#include "platform/context.h"
#include "platform/guard.h"
#include "platform/limits.h"
#include "platform/log.h"

using namespace ulmar;
using namespace ulmar::pellam;

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  const std::vector<std::string> args(argv, argv + argc);
  const std::string configPath = flagString(args, "config", "config.yaml");

  auto cfg = loadConfig(configPath);
  if (!cfg) log::fatal("Failed to load config: {}", cfg.error());
  const BackendConfig& backend = cfg->Backend;

  if (!backend.LogFile.empty()) {
    if (auto r = log::toFile(backend.LogFile); !r) log::fatal("Failed to open log file: {}", r.error());
  }

  auto ttl = parseCacheTTL(backend.CacheTTL);
  if (!ttl) log::fatal("Invalid cache_ttl: {}", ttl.error());

  // Lives for the whole process: tasks are never awaited and still hold it at the end.
  Node& node = *new Node();
  node.cacheTTL = *ttl;
  registerCameras(node, cfg->Cameras);

  node.offlineJPEG = generateOfflineJPEG(offlineWidth, offlineHeight);

  // Until here a stop signal ends the node as it would any program, also while a FIFO named
  // as its configuration or log file holds it. There is still no thread of ours, so the mask
  // reaches every one.
  blockStopSignals();
  Context root;
  startTasksOrExit([&] { watchStopSignals(root); });

  startTasksOrExit([&] {
    // One loop serves the ingest and the streams; it too lives until the process ends.
    EventLoop& loop = *new EventLoop();
    std::thread([&node, st = root.token()] { cacheJanitor(st, node); }).detach();
    std::thread([&node, &loop, st = root.token(), addr = backend.ListenTCP] {
      tcpIngestServer(st, node, addr, loop);
    }).detach();
    std::thread([&node, &loop, st = root.token(), b = backend] {
      httpsMJPEGServer(st, node, b.ListenHTTPS, b.CertFile, b.KeyFile, loop);
    }).detach();
  });

  // The servers run by now: a line that cannot be written is lost, not the node.
  guarded([&] { log::printf("Pellam started: TCP ingest on {}, HTTPS MJPEG on {}", backend.ListenTCP, backend.ListenHTTPS); },
          [](std::string_view) {});

  root.wait();
  guarded([] { log::printf("Shutting down..."); }, [](std::string_view) {});
  std::fflush(nullptr);
  std::_Exit(0);
}
