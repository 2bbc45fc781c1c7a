#pragma once
// The node's one event loop, on which the HTTPS streams and the frame ingest run, and beside
// it a few workers for steps too long to take on the loop (key derivation, large records).

#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ulmar::pellam {

// Threads that run the loop, and workers beside it: as many as cores, two at least.
unsigned loopThreads();

// Runs io on n threads, this one among them, until it stops or runs out of work; on fewer
// when no more threads can start. A handler that throws stops io, and its exception comes
// out here once every thread has left.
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

  // Runs the loop on n threads, this one among them, until stop(); work or none.
  void run(unsigned n);
  // Any thread: run() returns once the loop's threads have left it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulmar::pellam
