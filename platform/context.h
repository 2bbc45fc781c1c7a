#pragma once
// Cancellation contexts and the signals that end a program's root context.
//
//   int main(int argc, char** argv) {
//     ulmar::blockStopSignals();            // before any thread starts
//     ... parse options ...
//     ulmar::Context root;
//     ulmar::watchStopSignals(root);        // first SIGINT/SIGTERM cancels root
//     ulmar::Context camera = root.child();
//     std::jthread t([camera] { while (!camera.done()) { ... camera.sleepFor(1s); } });

#include <chrono>
#include <memory>
#include <stop_token>

#include <signal.h>

namespace ulmar {

// A value that its cancel ends once. Copies share one state; a child ends when it is
// cancelled itself or when its parent ends. Waits take token() (for BoundedQueue::get,
// std::condition_variable_any) or use sleepFor/sleepUntil.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();

  // A new context that ends with this one, or earlier by its own cancel.
  Context child() const;

  void cancel() const;
  bool done() const;
  std::stop_token token() const;

  // Sleeps until the time is up (true) or the context ends (false, at once).
  bool sleepUntil(Clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool sleepFor(std::chrono::duration<Rep, Period> d) const {
    return sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Waits until the context ends.
  void wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// SIGINT and SIGTERM.
sigset_t stopSignals();

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts
// afterwards. Call it first in main, before any thread exists. The mask is inherited by
// child processes too: a program that starts others must reset the mask in the child
// (posix_spawnattr_setsigmask, or pthread_sigmask after fork).
void blockStopSignals();

// Starts the one thread that waits for SIGINT or SIGTERM: the first cancels root, later
// ones are taken and ignored. The thread runs for the rest of the process.
void watchStopSignals(Context root);

}  // namespace ulmar
