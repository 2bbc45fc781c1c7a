#include "platform/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include <pthread.h>

namespace ulmar {

struct Context::State {
  std::stop_source source;
  // Stops this context when the parent stops; unregistered when the last copy goes.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

Context::Context() : s_(std::make_shared<State>()) {}
Context::Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

Context Context::child() const {
  auto st = std::make_shared<State>();
  std::stop_source src = st->source;
  st->parentLink.emplace(s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(std::move(st));
}

void Context::cancel() const { s_->source.request_stop(); }
bool Context::done() const { return s_->source.stop_requested(); }
std::stop_token Context::token() const { return s_->source.get_token(); }

bool Context::sleepUntil(Clock::time_point deadline) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, token(), deadline, [] { return false; });
  return !done();
}

void Context::wait() const {
  // Takes no memory, unlike a condition_variable_any: a program's main waits here while its
  // tasks may run out.
  std::binary_semaphore stopped(0);
  std::stop_callback wake(token(), [&stopped] { stopped.release(); });
  stopped.acquire();
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(Context root) {
  std::thread([root = std::move(root)] {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      root.cancel();  // a second cancel changes nothing
    }
  }).detach();
}

}  // namespace ulmar
