#pragma once
// A call on a thread of its own that a failing test cannot leave waiting: whenever the call has
// not returned when the test is done with it (an assertion returned early, or it took too
// long), wake runs first, which must make it return (a close of what it waits on).
//
//   Pending<Result<std::unique_ptr<TcpConn>>> acc([&] { return ln->accept(); }, [&] { ln->close(); });
//   ASSERT_TRUE(dialTcp(addr, 5s));  // should the dial fail, the accept is woken, not waited for
//   auto s = acc.get();              // the result; after 30 s, a failure and the woken call's result

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace ulmar::testing {

template <typename T>
class Pending {
 public:
  template <typename Call>
  Pending(Call&& call, std::function<void()> wake)
      : wake_(std::move(wake)), future_(std::async(std::launch::async, std::forward<Call>(call))) {}
  // Wakes the call unless it has returned; the future's own end then waits for it.
  ~Pending() {
    if (future_.valid() && !done(std::chrono::milliseconds(0))) wake_();
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Whether the call returns within limit.
  bool done(std::chrono::milliseconds limit) { return future_.wait_for(limit) == std::future_status::ready; }

  // The call's result; one that takes longer than limit fails the test and is woken.
  T get(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!done(limit)) {
      ADD_FAILURE() << "still waiting after " << limit.count() << " ms";
      wake_();
    }
    return future_.get();
  }

 private:
  std::function<void()> wake_;
  std::future<T> future_;  // after wake_: it waits for the call before wake_ goes
};

template <typename Call>
Pending(Call&&, std::function<void()>) -> Pending<std::invoke_result_t<std::decay_t<Call>>>;

}  // namespace ulmar::testing
