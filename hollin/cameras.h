#pragma once
// The camera table: rescans find devices and start one supervised pipeline per new index.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "hollin/pipeline.h"
#include "platform/context.h"
#include "platform/waitgroup.h"

namespace ulmar::hollin {

// One started camera; compared by identity.
struct camHandle {
  Context ctx;
  void cancel() const { ctx.cancel(); }
};

// What the rescan task, the supervisors and the shutdown share.
struct CameraTable {
  std::mutex camerasMu;
  std::map<std::int64_t, std::shared_ptr<camHandle>> cameras;
  WaitGroup wg;           // one per running supervisor
  WaitGroup rebalanceWg;  // the rescan task
};

struct ScanSettings {
  std::int64_t camMin = 0;
  std::int64_t camMax = 10;
  CameraSettings camera;
};

inline constexpr std::int64_t rescanStep = 3;

// One rescan: probes the free indices and starts a supervisor for each one found.
void rebalance(const Context& root, const std::shared_ptr<CameraTable>& table, const ScanSettings& s);

// Rescans at once and on every tick of interval until root ends; then leaves rebalanceWg.
void rescanLoop(Context root, std::shared_ptr<CameraTable> table, std::chrono::nanoseconds interval,
                ScanSettings s);

}  // namespace ulmar::hollin
