// Clip transfer over loopback: Send to a HandleClipConn peer (token line, wire clip, decode,
// validate, callback) next to a plain copy of the same byte count over one TCP connection, and
// the wire clip's write alone, gathered or through one buffer.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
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

// Both ends of one loopback connection: the accepted one, then the dialled one.
std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> loopbackPair() {
  auto ln = std::move(*TcpListener::listen("127.0.0.1:0"));
  std::unique_ptr<TcpConn> server;
  std::thread acc([&] { server = std::move(*ln->accept()); });
  auto client = std::move(*dialTcp("127.0.0.1:" + std::to_string(ln->port()), std::chrono::seconds(5)));
  acc.join();
  return {std::move(server), std::move(client)};
}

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
  auto [server, client] = loopbackPair();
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

extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

// The send through one buffer: the whole encoding copied into a fresh buffer of its size, then
// written.
Result<std::size_t> writeWireClipOneBuffer(Writer& w, const Clip& clp) {
  auto enc = encodeClip(clp);
  if (!enc) return fail(enc.error());
  const std::uint64_t n = enc->size();
  const std::uint8_t prefix[wireHeaderSize] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = w.write(prefix); !r) return fail(r.error());
  if (auto r = w.write(*enc); !r) return fail(r.error());
  return static_cast<std::size_t>(n) + wireHeaderSize;
}

// The time of one writeWireClip of ten 640x480 colour frames to a peer that reads as it comes,
// arg 0 the one-buffer send, 1 the gathered one; arg 1 of the second pair hands the allocator's
// free pages back to the system before each send, as after a quiet spell.
void BM_WriteWireClipToReadingPeer(benchmark::State& state) {
  const bool gathered = state.range(0) == 1;
  const bool givenBack = state.range(1) == 1;
  if (givenBack && !mallctl) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  const Clip clip = ulmar::testing::patternClip({640, 480, 3, 10}, "bench");
  const auto wireBytes = encodeClip(clip)->size() + wireHeaderSize;
  auto [server, client] = loopbackPair();
  Arrivals got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(wireBytes);
    for (;;) {
      if (!readFull(*server, buf)) return;
      got.add();
    }
  });
  std::int64_t sent = 0;
  long faults = 0;
  for (auto _ : state) {
    if (givenBack) (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const auto start = std::chrono::steady_clock::now();
    auto r = gathered ? writeWireClip(*client, clip) : writeWireClipOneBuffer(*client, clip);
    const auto took = std::chrono::steady_clock::now() - start;
    getrusage(RUSAGE_THREAD, &after);
    faults += after.ru_minflt - before.ru_minflt;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    got.waitFor(++sent);
  }
  client->close();
  reader.join();
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(wireBytes));
  // Pages the sending thread touched for the first time: the cost of fresh memory.
  state.counters["faults/send"] = sent ? static_cast<double>(faults) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_WriteWireClipToReadingPeer)
    ->ArgNames({"gathered", "given_back"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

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
