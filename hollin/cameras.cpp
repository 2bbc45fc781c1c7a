/*
 * Keeps one supervisor thread per found camera index in the shared CameraTable. rebalance
 * snapshots the indices in use, probes the rest of the range without the lock, then registers a
 * handle under camerasMu and starts a detached cameraSupervisor for each new index. The supervisor
 * runs the pipeline, removes its own entry and leaves wg. rescanLoop repeats rebalance on every
 * tick until root ends, then leaves rebalanceWg.
 */
#include "hollin/cameras.h"

#include <exception>
#include <set>
#include <string_view>
#include <thread>

#include "platform/guard.h"
#include "platform/log.h"
#include "platform/timer.h"

namespace ulmar::hollin {
namespace {

void cameraSupervisor(std::int64_t i, std::shared_ptr<camHandle> handle, std::shared_ptr<CameraTable> table,
                      CameraSettings s) {
  // A fault that ends the pipeline frees the index like a device that did not open.
  guarded(
      [&] {
        log::printf("Camera {}: connected", i);
        hollinera(handle->ctx, i, s);
      },
      [&](std::string_view fault) { log::printf("Camera {}: {}", i, fault); });
  guarded([&] { log::printf("Camera {}: stopped", i); }, [](std::string_view) {});
  {
    std::lock_guard lk(table->camerasMu);
    auto it = table->cameras.find(i);
    // Entries are compared by shared_ptr identity, so a newer handle for the same index is left in
    // place.
    if (it != table->cameras.end() && it->second == handle) table->cameras.erase(it);
  }
  // Leaves wg only after the entry is gone.
  table->wg.done();
}

}  // namespace

void rebalance(const Context& root, const std::shared_ptr<CameraTable>& table, const ScanSettings& s) {
  if (root.done()) return;
  std::set<std::int64_t> inUse;
  {
    std::lock_guard lk(table->camerasMu);
    for (const auto& [idx, h] : table->cameras) inUse.insert(idx);
  }
  // Supervisors may come or go during the unlocked probe, hence the contains check below.
  auto found = ScanSkipExcluding(s.camMin, s.camMax, rescanStep, inUse);
  // An empty range or no device found is an error from the scan; this rescan just ends.
  if (!found) return;
  std::lock_guard lk(table->camerasMu);
  for (std::int64_t i : *found) {
    if (table->cameras.contains(i)) continue;
    auto handle = std::make_shared<camHandle>(camHandle{root.child()});
    table->cameras[i] = handle;
    // Added before the thread starts, so the supervisor's done always has a matching add.
    table->wg.add(1);
    try {
      std::thread(cameraSupervisor, i, handle, table, s.camera).detach();
    } catch (const std::exception& e) {
      // The index is free again for the next rescan.
      table->cameras.erase(i);
      table->wg.done();
      log::printf("Camera {}: {}", i, e.what());
    }
  }
}

void rescanLoop(Context root, std::shared_ptr<CameraTable> table, std::chrono::nanoseconds interval,
                ScanSettings s) {
  Ticker ticker(interval);
  // do-while: the first rebalance runs at once, before any tick.
  do {
    guarded([&] { rebalance(root, table, s); }, [](std::string_view fault) { log::printf("Rescan failed: {}", fault); });
  } while (ticker.wait(root.token()));
  table->rebalanceWg.done();
}

}  // namespace ulmar::hollin
