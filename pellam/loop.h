#pragma once
// The node's one event loop, on which the HTTPS streams and the frame ingest run, and beside
// it workers for steps too long to take on the loop (pictures, large records) and a smaller
// pool for key derivations.

#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ulmar::pellam {

// Threads that run the loop, and workers beside it: as many as cores, two at least.
unsigned loopThreads();
// Threads that derive keys: half the cores, one at least. Senders under a passphrase can keep
// every one of them busy; the rest of the cores stay for the loop and the pictures.
unsigned derivationThreads();

// Runs io on n threads, this one among them, until it stops or runs out of work; on fewer
// when no more threads can start. A handler that throws stops io, and its exception comes
// out here once every thread has left; but std::bad_alloc, which Asio throws when an
// operation cannot start, costs only the coroutine that started it, and io runs on.
void runOn(boost::asio::io_context& io, unsigned n);

class EventLoop {
 public:
  // Throws std::system_error when the workers' threads cannot all start.
  EventLoop();
  // Stops the loop, lets the workers finish what they run, then drops what is left.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& workers();
  boost::asio::thread_pool& derivations();

  // Runs the loop on n threads, this one among them, until stop(); work or none.
  void run(unsigned n);
  // Any thread: run() returns once the loop's threads have left it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulmar::pellam
