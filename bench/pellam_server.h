#pragma once
// The live view's HTTPS service on a loopback port of its own, for the benchmarks that load
// it: a fresh self-signed certificate, and the node's lines in a file beside it.
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pellam/https.h"
#include "pellam/state.h"
#include "platform/log.h"
#include "tests/support/certificate.h"
#include "tests/support/temp_dir.h"

namespace ulmar::pellam {

struct BenchServer {
  Node node;
  std::stop_source stop;
  std::thread thread;
  int port = 0;
  std::string dir;

  // setUp prepares the node before the service starts.
  explicit BenchServer(const std::function<void(Node&)>& setUp = {}) {
    dir = testing::makeTempDir("pellam-bench").string();
    if (!testing::makeCertificate(dir, 1)) std::abort();
    // Clients that hang up mid-write must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    if (!log::toFile(dir + "/pellam.log")) std::abort();
    if (setUp) setUp(node);
    std::promise<int> ready;
    thread = std::thread([&] {
      HTTPSOptions o{"127.0.0.1:0", dir + "/cert.pem", dir + "/key.pem", [&](int p) { ready.set_value(p); }};
      if (auto r = serveHTTPS(stop.get_token(), node, o); !r) {
        fmt::print(stderr, "serve: {}\n", r.error().message());
        std::abort();
      }
    });
    port = ready.get_future().get();
  }
  ~BenchServer() {
    stop.request_stop();
    thread.join();
    if (std::getenv("PELLAM_BENCH_DEBUG")) {
      fmt::print(stderr, "node log kept in {}/pellam.log\n", dir);
      return;
    }
    std::filesystem::remove_all(dir);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
};

}  // namespace ulmar::pellam
