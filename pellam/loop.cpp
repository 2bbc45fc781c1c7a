#include "pellam/loop.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ulmar::pellam {

namespace net = boost::asio;

unsigned loopThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

struct EventLoop::Impl {
  net::io_context io;
  net::thread_pool workers{loopThreads()};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
  impl_->io.stop();
  // Workers still reach into connections that the loop's destruction ends: they go first.
  impl_->workers.join();
}

net::io_context& EventLoop::io() { return impl_->io; }
net::thread_pool& EventLoop::workers() { return impl_->workers; }

void EventLoop::run(unsigned n) {
  auto keep = net::make_work_guard(impl_->io);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) {
    try {
      threads.emplace_back([this] { impl_->io.run(); });
    } catch (const std::system_error&) {
      break;  // out of threads: the loop runs on those it has
    }
  }
  impl_->io.run();
  for (auto& t : threads) t.join();
}

void EventLoop::stop() { impl_->io.stop(); }

}  // namespace ulmar::pellam
