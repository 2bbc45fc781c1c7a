#include <benchmark/benchmark.h>

#include <thread>

#include "platform/duration.h"
#include "platform/queue.h"

namespace {

// One producer and one consumer passing items through a queue of 32, as the motion node's
// connection tasks and workers do.
void BM_QueueHandOff(benchmark::State& state) {
  for (auto _ : state) {
    ulmar::BoundedQueue<int> q(32);
    constexpr int kItems = 100000;
    std::jthread producer([&] {
      for (int i = 0; i < kItems; ++i) q.put(i);
      q.close();
    });
    long sum = 0;
    while (auto v = q.get()) sum += *v;
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.items_processed() + kItems);
  }
}
BENCHMARK(BM_QueueHandOff)->Unit(benchmark::kMillisecond);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ulmar::parseDuration("1h2m3.5s"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDuration);

}  // namespace
