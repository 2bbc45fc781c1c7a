/*
 * Checks MemoryAccount, a byte budget with a capacity and a reserve that only Work requests may
 * enter. Requests can be tried at once or waited for in arrival order, waits can end by stop token
 * or deadline, and reclaimer callbacks are asked for bytes when a take falls short. It also checks
 * MemoryHold, which returns its bytes to the account once. The waiting tests start each take on
 * its own thread and poll waiting() until that take is queued, which fixes the queue order before
 * any release.
 */
#include "platform/memory_account.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/failing_alloc.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using Kind = MemoryAccount::Kind;
// Short names for the two kinds used throughout the tables.
constexpr Kind Peer = Kind::Peer;
constexpr Kind Work = Kind::Work;

// Polls until pred holds or 10 s have passed.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Returns false only once the 10 s have passed with pred still false. The 1 ms sleep keeps the
  // poll from spinning.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MemoryAccount, AdmitsAtOnce) {
  struct Case {
    const char* name;
    std::uint64_t capacity, reserve, held;
    Kind kind;
    std::uint64_t bytes;
    bool admitted;
  };
  // The table shows the admission rules. A Peer request must fit in capacity minus reserve minus
  // held, for example 100 - 30 - 40 = 30, so 31 is refused and 30 admitted. A Work request may
  // also use the reserve. A request larger than its room is still admitted when nothing at all is
  // held, so an oversized request is not refused forever. With one byte held, it is refused.
  const Case cases[] = {
      {"fits", 100, 0, 40, Peer, 60, true},
      {"one byte over", 100, 0, 40, Peer, 61, false},
      {"zero bytes in a full account", 100, 0, 100, Peer, 0, true},
      {"larger than the room, nothing held", 100, 0, 0, Peer, 500, true},
      {"larger than the room, one byte held", 100, 0, 1, Peer, 500, false},
      {"peer stays out of the reserve", 100, 30, 40, Peer, 31, false},
      {"peer up to the reserve", 100, 30, 40, Peer, 30, true},
      {"work into the reserve", 100, 30, 40, Work, 60, true},
      {"peer larger than its room, nothing held", 100, 30, 0, Peer, 80, true},
      {"work larger than the capacity, nothing held", 100, 30, 0, Work, 101, true},
      {"reserve over the capacity leaves peer one at a time", 100, 200, 0, Peer, 1, true},
      {"reserve over the capacity, something held", 100, 200, 1, Peer, 1, false},
  };
  for (const auto& c : cases) {
    // Each case runs through both tryTake and a take with a 20 ms deadline, and they must agree.
    // So take admits at once whatever fits and times out on whatever does not.
    for (const bool waits : {false, true}) {
      MemoryAccount account(c.capacity);
      account.setWorkReserve(c.reserve);
      if (c.held > 0) {
        ASSERT_TRUE(account.tryTake(c.held, Work)) << c.name;
      }
      const bool got = waits ? account.take(c.bytes, c.kind, {}, std::chrono::steady_clock::now() + 20ms)
                             : account.tryTake(c.bytes, c.kind);
      EXPECT_EQ(got, c.admitted) << c.name << (waits ? " (take)" : " (tryTake)");
      // held grows by exactly the requested bytes, and only when the request was admitted.
      EXPECT_EQ(account.held(), c.held + (got ? c.bytes : 0)) << c.name;
    }
  }
}

// Waiters queued in order behind what is held; then one release; which waiters are admitted.
TEST(MemoryAccount, ReleaseWakesWaitersInTurn) {
  struct Want {
    std::uint64_t bytes;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::uint64_t capacity, held;
    std::vector<Want> waiters;
    std::uint64_t released;
    std::vector<bool> admitted;
  };
  // Releasing 60 of 100 admits the 30-byte and 20-byte waiters, leaving 10 free, which the 40-byte
  // waiter does not fit. Work waiters are served ahead of earlier Peer waiters. A Work waiter that
  // does not fit blocks a smaller Peer waiter from passing it. A 300-byte head is admitted only
  // once all 100 bytes are back, and then the 10-byte waiter behind it no longer fits.
  const Case cases[] = {
      {"a release wakes the waiter", 100, 100, {{50, Peer}}, 50, {true}},
      {"a release too small keeps it waiting", 100, 100, {{50, Peer}}, 49, {false}},
      {"first come first served", 100, 100, {{60, Peer}, {10, Peer}}, 50, {false, false}},
      {"the head goes, then the next that fits", 100, 100, {{30, Peer}, {20, Peer}, {40, Peer}}, 60, {true, true, false}},
      {"work before peer", 100, 100, {{40, Peer}, {40, Work}}, 40, {false, true}},
      {"a work waiter that does not fit holds peer back", 100, 100, {{10, Peer}, {90, Work}}, 50, {false, false}},
      {"larger than the room once all is given back", 100, 100, {{300, Peer}, {10, Peer}}, 100, {true, false}},
      {"larger than the room waits for the last byte", 100, 100, {{300, Peer}}, 99, {false}},
  };
  for (const auto& c : cases) {
    MemoryAccount account(c.capacity);
    ASSERT_TRUE(account.tryTake(c.held, Work)) << c.name;
    // Sized up front because std::atomic cannot be moved, so the vector can never grow.
    std::vector<std::atomic<int>> outcome(c.waiters.size());  // 0 waiting, 1 admitted, 2 refused
    std::stop_source stop;
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      threads.emplace_back([&, i] { outcome[i] = account.take(c.waiters[i].bytes, c.waiters[i].kind, stop.get_token()) ? 1 : 2; });
      // Waiter i must be queued before waiter i+1 starts, so the queue order matches the table.
      ASSERT_TRUE(eventually([&] { return account.waiting() == i + 1; })) << c.name;
    }
    account.give(c.released);
    // Expected held: what remains after the release plus the bytes of every waiter the table
    // admits.
    std::uint64_t want = c.held - c.released;
    std::size_t stillWaiting = 0;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      if (c.admitted[i]) {
        want += c.waiters[i].bytes;
      } else {
        ++stillWaiting;
      }
    }
    EXPECT_TRUE(eventually([&] { return account.waiting() == stillWaiting && account.held() == want; }))
        << c.name << ": held " << account.held() << " want " << want;
    // The pause gives a wrongly admitted waiter time to show up before the outcomes are checked.
    std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < c.waiters.size(); ++i)
      EXPECT_EQ(outcome[i].load(), c.admitted[i] ? 1 : 0) << c.name << ", waiter " << i;
    // A stop ends every wait; one that a waiter leaving ahead of it let in may still be admitted.
    stop.request_stop();
    // Clearing joins every thread. Their waits end through stop's token, which was stopped just
    // above.
    threads.clear();
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      if (c.admitted[i])
        EXPECT_EQ(outcome[i].load(), 1) << c.name << ", waiter " << i << " after stop";
      else
        EXPECT_NE(outcome[i].load(), 0) << c.name << ", waiter " << i << " after stop";
    }
    EXPECT_EQ(account.waiting(), 0u) << c.name;
  }
}

// A release must still wake a waiter when the releasing thread has failing_alloc armed. Here 70 of
// 100 cannot fit until the 100-byte hold is released.
TEST(MemoryAccount, ReleaseOnAThreadWhoseAllocationsFail) {
  MemoryAccount account(100);
  auto hold = MemoryHold::take(account, 100, Peer);
  ASSERT_TRUE(hold);
  std::atomic<bool> admitted = false;
  std::jthread waiter([&] { admitted = account.take(70, Peer); });
  ASSERT_TRUE(eventually([&] { return account.waiting() == 1; }));
  std::jthread releaser([&] {
    failing_alloc::Armed failing(0, 1'000'000);
    hold->release();
  });
  // Joining ensures the release has finished before the waiter's admission is checked.
  releaser.join();
  EXPECT_TRUE(eventually([&] { return admitted.load(); }));
  EXPECT_EQ(account.held(), 70u);
}

// A head waiter leaving, by stop or by deadline, must let in the one behind it. With 50 held, the
// 80-byte head cannot fit. The 40-byte waiter would fit (90) but waits its turn until the head
// leaves.
TEST(MemoryAccount, LeavingWaiters) {
  struct Case {
    const char* name;
    bool byStop;  // else by its deadline
  };
  for (const Case c : {Case{"stop", true}, Case{"deadline", false}}) {
    MemoryAccount account(100);
    ASSERT_TRUE(account.tryTake(50, Peer));
    std::stop_source stop;
    std::atomic<int> head = 0, next = 0;
    // An empty optional means the take has no deadline.
    const auto deadline = c.byStop ? std::optional<std::chrono::steady_clock::time_point>{}
                                   : std::chrono::steady_clock::now() + 300ms;
    std::jthread big([&] { head = account.take(80, Peer, stop.get_token(), deadline) ? 1 : 2; });
    ASSERT_TRUE(eventually([&] { return account.waiting() == 1; })) << c.name;
    std::jthread small([&] { next = account.take(40, Peer) ? 1 : 2; });
    ASSERT_TRUE(eventually([&] { return account.waiting() == 2; })) << c.name;
    if (c.byStop) stop.request_stop();
    // The one behind goes in once the head has left.
    EXPECT_TRUE(eventually([&] { return head == 2 && next == 1; })) << c.name;
    EXPECT_EQ(account.held(), 90u) << c.name;
  }
  MemoryAccount account(10);
  std::stop_source stopped;
  stopped.request_stop();
  // A token already stopped fails the take at once, even though 1 byte would fit in the empty
  // account.
  EXPECT_FALSE(account.take(1, Peer, stopped.get_token())) << "stopped before it asks";
  EXPECT_EQ(account.held(), 0u);
}

TEST(MemoryAccount, Reclaimers) {
  MemoryAccount account(100);
  std::atomic<std::uint64_t> idle = 60;
  std::atomic<int> calls = 0;
  // The whole capacity is held, and the reclaimer can hand back the 60 counted as idle.
  ASSERT_TRUE(account.tryTake(100, Work));  // 60 of it idle, held for reuse
  account.addReclaimer([&] {
    ++calls;
    const std::uint64_t n = idle.exchange(0);
    account.give(n);  // the account's lock is not held here
    return n;
  });
  // Only take calls the reclaimers. After the reclaimer gives back 60, 40 is held and 50 fits,
  // giving 90.
  EXPECT_FALSE(account.tryTake(50, Peer)) << "tryTake does not reclaim";
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(account.take(50, Peer));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(account.held(), 90u);

  // A waiter still short after a release asks the reclaimers again.
  std::atomic<bool> admitted = false;
  std::jthread waiter([&] { admitted = account.take(45, Peer); });
  ASSERT_TRUE(eventually([&] { return account.waiting() == 1; }));
  const int before = calls;
  idle = 30;
  account.give(20);  // 70 held, 30 of it idle: 45 fits once they are given back
  EXPECT_TRUE(eventually([&] { return admitted.load(); }));
  EXPECT_GT(calls, before);
  // 90 - 20 = 70, the reclaimer returns 30 for 40, and the 45-byte waiter brings it to 85.
  EXPECT_EQ(account.held(), 85u);
}

// Moving a hold keeps its bytes held rather than returning them, and merge joins two holds into
// one. 30 + 20 = 50 bytes, and giveBack(15) leaves 35. Move-assigning into d still holds 35, and
// leaving the scope returns those 35 exactly once, so held ends at 0.
TEST(MemoryHold, GivesBackOnce) {
  MemoryAccount account(100);
  {
    auto a = MemoryHold::take(account, 30, Peer);
    ASSERT_TRUE(a);
    MemoryHold b = std::move(*a);
    EXPECT_EQ(account.held(), 30u);
    auto c = MemoryHold::tryTake(account, 20, Peer);
    ASSERT_TRUE(c);
    b.merge(std::move(*c));
    EXPECT_EQ(b.bytes(), 50u);
    b.giveBack(15);
    EXPECT_EQ(account.held(), 35u);
    MemoryHold d;
    d = std::move(b);
    EXPECT_EQ(account.held(), 35u);
  }
  EXPECT_EQ(account.held(), 0u);
}

// The process-wide account has a nonzero capacity. capacityFor gives less than 256 MiB for 256 MiB
// and zero for zero.
TEST(MemoryAccount, Process) {
  EXPECT_GT(MemoryAccount::process().capacity(), 0u);
  EXPECT_LT(MemoryAccount::capacityFor(256ull << 20), 256ull << 20);
  EXPECT_EQ(MemoryAccount::capacityFor(0), 0u);
}

}  // namespace
}  // namespace ulmar
