// Clip transfer over loopback: Send to a HandleClipConn peer (token line, wire clip, decode,
// validate, callback) next to a plain copy of the same byte count over one TCP connection.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "encoding/encoder.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/tcp.h"
#include "tests/support/clips.h"

namespace ulmar {
namespace {

// A camera's clip: 50 frames of 640 by 480 by 3 bytes.
Clip benchClip() { return ulmar::testing::patternClip({}, "bench"); }

// Counts what arrives so the sender can wait for the receiver to finish each clip.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  void waitFor(std::int64_t want) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return n >= want; });
  }
};

void BM_SendToHandleClipConn(benchmark::State& state) {
  SetAuthToken("bench-token");
  const Clip clip = benchClip();
  const auto wireBytes = encodeClip(clip)->size() + wireHeaderSize;
  auto ln = std::move(*TcpListener::listen("127.0.0.1:0"));
  const std::string addr = "127.0.0.1:" + std::to_string(ln->port());
  Arrivals got;
  std::thread server([&] {
    for (;;) {
      auto conn = ln->accept();
      if (!conn) return;
      HandleClipConn(std::move(*conn), nullptr, [&](Clip c) {
        benchmark::DoNotOptimize(c.PixelMats.data());
        got.add();
      });
    }
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (auto r = Send(clip, addr); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    got.waitFor(++sent);
  }
  ln->close();
  server.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(wireBytes));
  state.counters["clips/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendToHandleClipConn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PlainLoopbackCopy(benchmark::State& state) {
  const Clip clip = benchClip();
  std::vector<std::uint8_t> bytes = *encodeClip(clip);
  bytes.resize(bytes.size() + wireHeaderSize + std::string_view("bench-token\n").size());
  auto ln = std::move(*TcpListener::listen("127.0.0.1:0"));
  std::unique_ptr<TcpConn> server;
  std::thread acc([&] { server = std::move(*ln->accept()); });
  auto client = std::move(*dialTcp("127.0.0.1:" + std::to_string(ln->port()), std::chrono::seconds(5)));
  acc.join();
  Arrivals got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(bytes.size());
    while (!stop) {
      if (!readFull(*server, buf)) return;
      got.add();
    }
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (auto r = client->write(bytes); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    got.waitFor(++sent);
  }
  stop = true;
  client->close();
  reader.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(bytes.size()));
  state.counters["clips/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The token comparison takes the same time wherever the first difference lies.
void BM_TokenCompare(benchmark::State& state) {
  const std::string tok(64, 'k');
  std::string other = tok;
  other[state.range(0) == 0 ? 0 : other.size() - 1] = 'x';
  for (auto _ : state) benchmark::DoNotOptimize(constantTimeEqual(tok, other));
}
BENCHMARK(BM_TokenCompare)->Arg(0)->Arg(1)->ArgName("diff_at_end");

}  // namespace
}  // namespace ulmar
