#pragma once
// What one clip costs a real node process, next to the same operations done in a bare loop
// on buffers made once (receive copy, the node's work, encoding, send copy), in one run.
// The sender and the receiver downstream live in the benchmark process; their own CPU time
// and page faults are taken out of the bare loop's figures.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "encoding/decoder.h"
#include "encoding/encoder.h"
#include "frame/receive.h"
#include "frame/token.h"
#include "frame/wire.h"
#include "platform/tcp.h"
#include "tests/support/ports.h"
#include "tests/support/proc_status.h"
#include "tests/support/child.h"

namespace ulmar::bench {

// CPU seconds and minor page faults.
struct Cost {
  double user = 0, sys = 0;
  double faults = 0;
  Cost operator-(const Cost& o) const { return {user - o.user, sys - o.sys, faults - o.faults}; }
  Cost& operator+=(const Cost& o) {
    user += o.user;
    sys += o.sys;
    faults += o.faults;
    return *this;
  }
};

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

inline Cost usage(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return {seconds(ru.ru_utime), seconds(ru.ru_stime), static_cast<double>(ru.ru_minflt)};
}

inline Cost processCost(pid_t pid) {
  const std::vector<std::string> fields = testing::statFields(pid);
  Cost c;
  if (fields.size() < 15) return c;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  c.faults = std::stod(fields[9]);
  c.user = std::stod(fields[13]) / tick;
  c.sys = std::stod(fields[14]) / tick;
  return c;
}

// A size in /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 when the process is gone.
inline double statusKiB(pid_t pid, const std::string& key) {
  return static_cast<double>(std::max(0L, testing::statusField(pid, key)));
}

// Counts and forgets the clips that arrive; adds up its own threads' costs.
class CountingSink {
 public:
  CountingSink() {
    auto l = TcpListener::listen("127.0.0.1:0");
    if (!l) std::abort();
    ln_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        std::thread([this, conn = std::move(*c)]() mutable {
          const Cost before = usage(RUSAGE_THREAD);
          HandleClipConn(std::move(conn), nullptr, [](Clip) {});
          add(usage(RUSAGE_THREAD) - before);
          ++count_;
        }).detach();
      }
    });
  }
  ~CountingSink() {
    ln_->close();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ln_->port()); }
  int count() const { return count_.load(); }
  Cost cost() {
    std::lock_guard lk(mu_);
    return cost_;
  }
  void add(const Cost& c) {
    std::lock_guard lk(mu_);
    cost_ += c;
  }

 private:
  std::unique_ptr<TcpListener> ln_;
  std::thread thread_;
  std::atomic<int> count_{0};
  std::mutex mu_;
  Cost cost_;
};

// Serves one connection after another on one thread, each buffer made once: token line,
// wire clip read into the same buffer, a zero-copy decode, work on the clip, encoding into
// the same buffer, and the wire clip sent downstream.
class BareLoop {
 public:
  BareLoop(std::string downstream, std::function<void(Clip&)> work)
      : downstream_(std::move(downstream)), work_(std::move(work)) {
    auto l = TcpListener::listen("127.0.0.1:0");
    if (!l) std::abort();
    ln_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareLoop() {
    ln_->close();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ln_->port()); }
  // What the loop's own thread has spent, without the threads of OpenCV's parallel loops.
  Cost ownCost() {
    std::lock_guard lk(mu_);
    return own_;
  }

 private:
  void serve() {
    std::vector<std::uint8_t> in, out;
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      TcpConn& conn = **c;
      // Counted on every way out of this clip.
      struct Count {
        BareLoop& loop;
        Cost before = usage(RUSAGE_THREAD);
        ~Count() {
          std::lock_guard lk(loop.mu_);
          loop.own_ += usage(RUSAGE_THREAD) - before;
        }
      } count{*this};
      auto br = readAuthToken(conn);
      if (!br) continue;
      std::uint8_t prefix[wireHeaderSize];
      if (!readFull(**br, prefix)) continue;
      const std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                            (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
      if (in.size() < n) in.resize(n);
      if (!readFull(**br, {in.data(), n})) continue;
      RecordDecoder dec{Bytes(nullptr, in.data(), n)};
      auto clip = dec.decode();
      if (!clip) continue;
      work_(*clip);
      out.clear();
      if (!appendEncodedClip(out, *clip)) continue;
      auto d = dialTcp(downstream_, std::chrono::seconds(10));
      if (!d) continue;
      const std::uint32_t m = static_cast<std::uint32_t>(out.size());
      const std::uint8_t head[wireHeaderSize] = {static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16),
                                                 static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
      (void)writeAuthToken(**d);
      (void)(*d)->write(head);
      (void)(*d)->write(out);
      (*d)->close();
    }
  }

  std::string downstream_;
  std::function<void(Clip&)> work_;
  std::unique_ptr<TcpListener> ln_;
  std::thread thread_;
  std::mutex mu_;
  Cost own_;
};

// The motion measurement of every pair of a clip of 8-bit BGR frames, its matrices made
// once per thread.
inline void bareMotion(Clip& c, std::uint8_t threshold) {
  thread_local cv::Mat diff, grey, binary;
  c.Comparisons.clear();
  const auto mat = [&c](std::size_t i) {
    return cv::Mat(static_cast<int>(c.Height), static_cast<int>(c.Width), static_cast<int>(c.Types),
                   const_cast<std::uint8_t*>(c.PixelMats[i].data()));
  };
  for (std::size_t i = 0; i + 1 < c.PixelMats.size(); ++i) {
    cv::absdiff(mat(i), mat(i + 1), diff);
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, binary, threshold, 255, cv::THRESH_BINARY);
    c.Comparisons.push_back(Comparison{c.Guids[i], c.Guids[i + 1], cv::countNonZero(binary), threshold});
  }
}

// Sends count copies of clip to addr one after another from a thread of its own; that
// thread's cost.
inline Cost sendClips(const Clip& clip, const std::string& addr, int count) {
  Cost cost;
  std::thread([&] {
    const Cost before = usage(RUSAGE_THREAD);
    for (int i = 0; i < count; ++i) (void)SendClipRetry(clip, addr, 6);
    cost = usage(RUSAGE_THREAD) - before;
  }).join();
  return cost;
}

template <class Sink>
bool waitCount(const Sink& sink, int want, std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sink.count() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs warm clips and then clips through the node program (args, with its downstream given
// as "-<downstreamFlag>=") and through a bare loop running work, and reports both per clip.
inline void nodeVsBareLoop(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
                           const std::string& downstreamFlag, const Clip& clip, int warm, int clips,
                           const std::function<void(Clip&)>& work) {
  const std::string token = "bench-token";
  SetAuthToken(token);
  Cost node, bare, bareOwn;
  double peakKiB = 0;
  for (auto _ : state) {
    {
      CountingSink sink;
      const std::string addr = testing::loopback(testing::freePort());
      std::vector<std::string> argv = {program, "-listen=" + addr, "-" + downstreamFlag + "=" + sink.addr()};
      argv.insert(argv.end(), args.begin(), args.end());
      testing::Child child(argv, {"ULMAR_AUTH_TOKEN=" + token});
      if (!child.waitErr("Listening on " + addr, 1, std::chrono::seconds(30))) {
        state.SkipWithError("the node did not start (is it built?)");
        return;
      }
      sendClips(clip, addr, warm);
      if (!waitCount(sink, warm)) state.SkipWithError("warm clips did not arrive");
      const Cost before = processCost(child.pid());
      sendClips(clip, addr, clips);
      if (!waitCount(sink, warm + clips)) state.SkipWithError("clips did not arrive");
      node += processCost(child.pid()) - before;
      peakKiB = std::max(peakKiB, statusKiB(child.pid(), "VmHWM:"));
      child.signal(SIGTERM);
      child.waitExit(std::chrono::seconds(30));
    }
    {
      CountingSink sink;
      BareLoop loop(sink.addr(), work);
      sendClips(clip, loop.addr(), warm);
      if (!waitCount(sink, warm)) state.SkipWithError("warm clips did not arrive");
      const Cost sinkBefore = sink.cost();
      const Cost ownBefore = loop.ownCost();
      const Cost before = usage(RUSAGE_SELF);
      const Cost sender = sendClips(clip, loop.addr(), clips);
      if (!waitCount(sink, warm + clips)) state.SkipWithError("clips did not arrive");
      // The sink's last handler adds its cost just before it counts the clip.
      bare += usage(RUSAGE_SELF) - before - sender - (sink.cost() - sinkBefore);
      bareOwn += loop.ownCost() - ownBefore;
    }
  }
  const double n = static_cast<double>(clips) * static_cast<double>(state.iterations());
  state.counters["node_ms_per_clip"] = (node.user + node.sys) * 1000 / n;
  state.counters["node_user_ms"] = node.user * 1000 / n;
  state.counters["node_sys_ms"] = node.sys * 1000 / n;
  state.counters["node_faults_per_clip"] = node.faults / n;
  state.counters["node_peak_MiB"] = peakKiB / 1024;
  state.counters["bare_ms_per_clip"] = (bare.user + bare.sys) * 1000 / n;
  state.counters["bare_faults_per_clip"] = bare.faults / n;
  state.counters["bare_thread_ms_per_clip"] = (bareOwn.user + bareOwn.sys) * 1000 / n;
  state.counters["node_over_bare"] = (node.user + node.sys) / std::max(1e-9, bare.user + bare.sys);
}

}  // namespace ulmar::bench
