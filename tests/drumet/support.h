#pragma once
// Test support for the motion node: clips with a known number of changed pixels, a clip
// receiver inside the test process, and a downstream that can be held busy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/frame.h"
#include "frame/receive.h"
#include "frame/wire.h"
#include "platform/queue.h"
#include "platform/tcp.h"

namespace ulmar::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline Bytes frameId(int i) {
  std::vector<std::uint8_t> id(16, 0);
  id[0] = static_cast<std::uint8_t>(i);
  id[1] = static_cast<std::uint8_t>(i >> 8);
  id[6] = 0x40;
  id[8] = 0x80;
  return Bytes(std::move(id));
}

// A clip of grey (one channel) w x h frames in which pair i (frames i and i+1) differs in
// exactly changed[i] pixels, each by level: frame i+1 is frame i with a run of pixels
// toggled between 0 and level.
inline Clip greyClip(std::uint64_t w, std::uint64_t h, const std::vector<std::size_t>& changed,
                     const std::string& source = "cam-test", std::uint8_t level = 200) {
  Clip c;
  c.Width = w;
  c.Height = h;
  c.Channels = 1;
  c.Types = 0;
  c.SourceData = source;
  std::vector<std::uint8_t> px(w * h, 0);
  c.PixelMats.push_back(Bytes(std::vector<std::uint8_t>(px)));
  c.Guids.push_back(frameId(0));
  c.Timestamps.push_back(1000);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    for (std::size_t k = 0; k < changed[i]; ++k) {
      auto& v = px[(offset + k) % px.size()];
      v = v == 0 ? level : 0;
    }
    offset = (offset + changed[i]) % px.size();
    c.PixelMats.push_back(Bytes(std::vector<std::uint8_t>(px)));
    c.Guids.push_back(frameId(static_cast<int>(i + 1)));
    c.Timestamps.push_back(1000 + i + 1);
  }
  return c;
}

// Receives clips like the classifier node would, inside the test process, on a free port.
// While it is held, it accepts nothing and its listen backlog is as small as the kernel
// allows, so a sender's connect waits (the kernel drops its SYNs) until it is released.
class TestSink {
 public:
  TestSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, kBacklog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~TestSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  const std::string& addr() const { return addr_; }
  void hold() {
    held_ = true;
    ::listen(fd_, 0);
  }
  void release() {
    ::listen(fd_, kBacklog);
    held_ = false;
  }

  std::vector<Clip> clips() const {
    std::lock_guard lk(mu_);
    return clips_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return clips_.size();
  }

 private:
  void run() {
    while (!stop_) {
      if (held_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto conn = std::make_unique<TcpConn>(c);
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, conn = std::move(conn)]() mutable {
        HandleClipConn(std::move(conn), nullptr, [this](Clip clp) {
          std::lock_guard lk(mu_);
          clips_.push_back(std::move(clp));
        });
      });
    }
  }

  static constexpr int kBacklog = 128;
  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<Clip> clips_;
};

}  // namespace ulmar::testing
