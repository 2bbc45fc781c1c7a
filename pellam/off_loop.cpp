/*
 * Hands out memory holds to ingest connections in the order they ask. take grants a hold at once
 * when no one is queued and the thread is idle; otherwise it queues a Wait and suspends on that
 * Wait's timer. The thread pops each Wait, blocks in MemoryHold::take, then cancels the timer to
 * resume the connection. stop ends the thread first, then finishes every Wait still queued,
 * leaving its hold empty.
 */
#include "pellam/off_loop.h"

namespace ulmar::pellam {

using namespace offloop;

void cancelWait(net::steady_timer& t) noexcept {
  try {
    t.cancel();
  } catch (...) {
    // Only a failing system call can make it throw, and then there is no wait to end.
  }
}

void Admissions::start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Admissions::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::deque<std::shared_ptr<Wait>> left;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    left.swap(queue_);
  }
  for (auto& w : left) w->finish();
}

net::awaitable<std::optional<MemoryHold>> Admissions::take(std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return std::nullopt;
    // Taking the bytes directly only when nothing is queued and the thread is idle keeps the
    // order, so a later caller cannot pass one already waiting or being served.
    if (queue_.empty() && !busy_) {
      if (auto h = MemoryHold::tryTake(account_, bytes, MemoryAccount::Kind::Peer)) co_return std::move(*h);
    }
  }
  auto w = std::make_shared<Wait>(co_await net::this_coro::executor, bytes);
  // References only in the initiation (see the picture wait of the streams).
  co_await net::async_initiate<decltype(tok), void(error_code)>(
      [this, &w](auto handler) {
        // The wait is pending before the Wait is queued, so the thread's cancel always finds
        // something to wake.
        w->timer.async_wait(std::move(handler));
        bool queued = false;
        {
          std::lock_guard lock(mu_);
          if (!stopped_) {
            queue_.push_back(w);
            queued = true;
          }
        }
        // If stop has already run, the Wait is finished here, and the caller resumes with an empty
        // hold.
        if (queued)
          cv_.notify_one();
        else
          w->finish();
      },
      tok);
  co_return std::move(w->hold);
}

void Admissions::run(std::stop_token st) {
  for (;;) {
    std::shared_ptr<Wait> w;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      w = std::move(queue_.front());
      queue_.pop_front();
      // busy_ stays true while the thread blocks in take, so new callers of take queue behind this
      // one.
      busy_ = true;
    }
    w->hold = MemoryHold::take(account_, w->bytes, MemoryAccount::Kind::Peer, st);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    w->finish();
  }
}

}  // namespace ulmar::pellam
