#include "pellam/loop.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/allowance.h"

namespace ulmar::pellam {

namespace net = boost::asio;

unsigned loopThreads() { return std::max(2u, usableCpus()); }

unsigned derivationThreads() { return std::max(1u, usableCpus() / 2); }

void runOn(net::io_context& io, unsigned n) {
  // A handler's exception stops the loop on every thread; the caller gets it once all have left.
  std::mutex mu;
  std::exception_ptr fault;
  const auto run = [&io, &mu, &fault]() noexcept {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::bad_alloc&) {
        // An operation that could not start for want of memory. Asio has let go of the
        // coroutine that started it, and that coroutine's owner says what it lost; the loop
        // serves the others.
      } catch (...) {
        {
          std::lock_guard lock(mu);
          if (!fault) fault = std::current_exception();
        }
        io.stop();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    // Room for every thread first: a vector that grows as they start would drop those
    // already running, still joinable, and that ends the process.
    threads.reserve(n > 1 ? n - 1 : 0);
    for (unsigned i = 1; i < n; ++i) threads.emplace_back(run);
  } catch (const std::exception&) {
    // Out of memory or of threads: the loop runs on those it has.
  }
  run();
  for (auto& t : threads) t.join();
  if (fault) std::rethrow_exception(fault);
}

namespace {

// Below the node's own priority by this much, whatever the node was started at.
constexpr int derivationNice = 10;

// The calling thread's nice lowered by derivationNice (at most to 19): a thread inherits the
// nice of the one that starts it, and a node started at nice 12 must not get 10 back.
void lowerPriority() noexcept {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, tid);
  if (own == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(19, own + derivationNice));
}

}  // namespace

struct EventLoop::Impl {
  net::io_context io;
  // Runs on threads of ours: a pool that makes its own and fails to make one waits for ever
  // for those it made.
  net::thread_pool workers{0};
  net::thread_pool derivations{0};
  std::vector<std::thread> workerThreads;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  try {
    const unsigned n = loopThreads(), k = derivationThreads();
    impl_->workerThreads.reserve(n + k);
    for (unsigned i = 0; i < n; ++i)
      impl_->workerThreads.emplace_back([this] { impl_->workers.attach(); });
    for (unsigned i = 0; i < k; ++i)
      impl_->workerThreads.emplace_back([this] {
        // Below the loop and the pictures: a sender's records wait, never a viewer's picture.
        lowerPriority();
        impl_->derivations.attach();
      });
  } catch (...) {
    impl_->workers.stop();
    impl_->derivations.stop();
    for (auto& t : impl_->workerThreads) t.join();
    throw;
  }
}

EventLoop::~EventLoop() {
  impl_->io.stop();
  // Workers still reach into connections that the loop's destruction ends: they go first,
  // once they have run out of work.
  impl_->workers.wait();
  impl_->derivations.wait();
  for (auto& t : impl_->workerThreads) t.join();
}

net::io_context& EventLoop::io() { return impl_->io; }
net::thread_pool& EventLoop::workers() { return impl_->workers; }
net::thread_pool& EventLoop::derivations() { return impl_->derivations; }

void EventLoop::run(unsigned n) {
  auto keep = net::make_work_guard(impl_->io);
  runOn(impl_->io, n);
}

void EventLoop::stop() { impl_->io.stop(); }

}  // namespace ulmar::pellam
