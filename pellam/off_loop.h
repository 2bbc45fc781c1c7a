#pragma once
// What a connection of the ingest waits for without holding a thread of the event loop: work
// on a pool, and room in the node's memory account.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/memory_account.h"

namespace ulmar::pellam {

namespace offloop {
namespace net = boost::asio;
using boost::system::error_code;
inline constexpr auto tok = net::as_tuple(net::use_awaitable);
}  // namespace offloop

// Wakes the one waiting on t for ever.
void cancelWait(boost::asio::steady_timer& t) noexcept;

// Runs f on pool and resumes the caller on its own executor with f's result (or f's exception).
// Nothing but f and the wake runs on the pool thread: Asio ends the process when anything a
// pool thread runs throws, and handing a completion to the caller's strand from there (as a
// spawn onto the pool does after the work) allocates, and so can fail. The wake is the cancel
// of a wait for ever, which takes no memory on that thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> onPool(boost::asio::thread_pool& pool, F f) {
  namespace net = offloop::net;
  using offloop::error_code;
  using offloop::tok;
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::exception_ptr fault;
  auto wake = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                  net::steady_timer::time_point::max());
  // References only in the initiation (see the picture wait of the streams); the frame, which
  // owns them, waits until the wake.
  co_await net::async_initiate<decltype(tok), void(error_code)>(
      [&f, &result, &fault, &wake, &pool](auto handler) {
        wake->async_wait(std::move(handler));
        // The timer is owned here too: the cancel still writes to it after the wake, when the
        // caller may have gone on and dropped its own.
        const auto work = [&f, &result, &fault, w = wake]() noexcept {
          try {
            result.emplace(f());
          } catch (...) {
            fault = std::current_exception();
          }
          cancelWait(*w);
        };
        try {
          net::post(pool, work);
        } catch (...) {
          fault = std::current_exception();
          cancelWait(*wake);
        }
      },
      tok);
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*result);
}

// Takes the records' bytes from the account in the order the connections ask, on a thread of
// its own: a connection waits for room without holding a thread of the loop, and without
// reading, so that the kernel holds its sender back.
class Admissions {
 public:
  explicit Admissions(MemoryAccount& account) : account_(account) {}
  ~Admissions() { stop(); }
  Admissions(const Admissions&) = delete;
  Admissions& operator=(const Admissions&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start();
  // Ends every wait, now and later, with none.
  void stop();
  // The bytes, or none once the node stops.
  boost::asio::awaitable<std::optional<MemoryHold>> take(std::uint64_t bytes);

 private:
  struct Wait {
    Wait(boost::asio::any_io_executor ex, std::uint64_t b)
        : timer(ex, boost::asio::steady_timer::time_point::max()), bytes(b) {}
    // The cancel of a wait for ever wakes the connection: it takes no memory here.
    void finish() noexcept { cancelWait(timer); }
    boost::asio::steady_timer timer;
    std::uint64_t bytes;
    std::optional<MemoryHold> hold;
  };

  void run(std::stop_token st);

  MemoryAccount& account_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Wait>> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace ulmar::pellam
