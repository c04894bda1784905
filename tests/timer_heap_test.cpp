/*
 * Tests platform::TimerHeap through Named, an entry that appends its name to a shared list when it
 * expires and then runs an optional callback. The fixture owns its entries through unique_ptr and
 * gets the heap of its io_context with TimerHeap::Of. Each test arms, moves and cancels entries,
 * runs the context for at most a second, and compares the recorded names with the expected order.
 */
#include "platform/timer_heap.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::TimerHeap;
using namespace std::chrono_literals;
using Clock = TimerHeap::Clock;

// An entry that records its expiry under its name and then runs `then`.
class Named final : public TimerHeap::Entry {
 public:
  // fired must outlive the entry, which keeps only a reference to it.
  Named(std::string name, std::vector<std::string>& fired)
      : name_(std::move(name)), fired_(fired) {}
  std::function<void()> then;

 private:
  void Expired() override {
    fired_.push_back(name_);
    if (then) then();
  }
  std::string name_;
  std::vector<std::string>& fired_;
};

class TimerHeapTest : public ::testing::Test {
 protected:
  // Each entry lives on the heap, so the returned reference stays valid as entries_ grows.
  Named& Add(const std::string& name) {
    entries_.push_back(std::make_unique<Named>(name, fired_));
    return *entries_.back();
  }
  // Every call passes the same executor, so each one reaches the same heap.
  TimerHeap& Heap() { return TimerHeap::Of(io_.get_executor()); }

  asio::io_context io_;
  std::vector<std::string> fired_;
  std::vector<std::unique_ptr<Named>> entries_;
};

TEST_F(TimerHeapTest, EntriesExpireInDeadlineOrderWhateverTheOrderTheyWereArmedIn) {
  const auto now = Clock::now();
  // Armed out of order, with moves both ways and cancellations; the first armed is due long
  // after the run ends, so that the others expire within it only if the one timer is set
  // earlier as earlier deadlines come.
  Named& late = Add("late");
  late.Arm(Heap(), now + 1h);
  Named& a = Add("a");
  Named& b = Add("b");
  Named& c = Add("c");
  Named& d = Add("d");
  Named& e = Add("e");
  Named& f = Add("f");
  Named& g = Add("g");
  a.Arm(Heap(), now + 40ms);
  b.Arm(Heap(), now + 10s);
  c.Arm(Heap(), now + 30ms);
  d.Arm(Heap(), now + 50ms);
  e.Arm(Heap(), now + 20ms);
  b.Arm(Heap(), now + 25ms);  // moved earlier
  c.Arm(Heap(), now + 60ms);  // moved later
  d.Cancel();
  f.Arm(Heap(), now + 45ms);
  f.Cancel();
  f.Cancel();  // twice is harmless
  g.Arm(Heap(), now + 5ms);
  EXPECT_TRUE(a.Armed());
  EXPECT_FALSE(d.Armed());
  io_.run_for(1s);
  // Traced: g at 5 ms, e at 20, b at 25 after its move from 10 s, a at 40, c at 60 after its move
  // from 30; d and f were cancelled, and late, due in an hour, never fires in the one-second run.
  EXPECT_EQ(fired_, (std::vector<std::string>{"g", "e", "b", "a", "c"}));
  EXPECT_TRUE(late.Armed());
}

TEST_F(TimerHeapTest, NothingExpiresBeforeItsDeadline) {
  Named& a = Add("a");
  TimerHeap::TimePoint firedAt{};
  a.then = [&firedAt] { firedAt = Clock::now(); };
  const auto deadline = Clock::now() + 30ms;
  a.Arm(Heap(), deadline);
  io_.run_for(1s);
  ASSERT_EQ(fired_.size(), 1u);
  // firedAt is taken inside the expiry, so it bounds the moment of firing from above.
  EXPECT_GE(firedAt, deadline);
}

TEST_F(TimerHeapTest, AnExpiryMayRearmItselfAndCancelOrDestroyOthersDueAtTheSameTime) {
  const auto due = Clock::now() + 10ms;
  Named& ticker = Add("tick");
  int ticks = 0;
  ticker.then = [&] {
    if (++ticks < 3) ticker.Arm(Heap(), Clock::now() + 5ms);
  };
  // Not added through Add, so that resetting this pointer destroys the entry while it is armed.
  auto doomed = std::make_unique<Named>("doomed", fired_);
  Named& cancelled = Add("cancelled");
  Named& killer = Add("killer");
  killer.then = [&] {
    doomed.reset();
    cancelled.Cancel();
  };
  killer.Arm(Heap(), due - 1ms);
  doomed->Arm(Heap(), due);
  cancelled.Arm(Heap(), due);
  ticker.Arm(Heap(), due + 1ms);
  io_.run_for(1s);
  // killer fires at due - 1 ms and removes doomed and cancelled, both due at due; tick fires at
  // due + 1 ms and rearms itself twice, giving three ticks.
  EXPECT_EQ(fired_, (std::vector<std::string>{"killer", "tick", "tick", "tick"}));
}

TEST_F(TimerHeapTest, AnEntryDestroyedWhileArmedNeverExpires) {
  {
    Named gone("gone", fired_);
    // Destroyed at the end of this block, before the context runs.
    gone.Arm(Heap(), Clock::now() + 5ms);
  }
  Named& kept = Add("kept");
  kept.Arm(Heap(), Clock::now() + 10ms);
  io_.run_for(1s);
  EXPECT_EQ(fired_, (std::vector<std::string>{"kept"}));
}

// Without the fixture, so that the entry can outlive the io_context created in the block below.
TEST(TimerHeapShutdownTest, EntriesThatOutliveTheirIoContextAreDisarmed) {
  std::vector<std::string> fired;
  auto entry = std::make_unique<Named>("late", fired);
  {
    asio::io_context io;
    entry->Arm(TimerHeap::Of(io.get_executor()), Clock::now() + 1h);
  }
  // Destroying the io_context left the entry disarmed.
  EXPECT_FALSE(entry->Armed());
  entry.reset();  // must not touch the heap that is gone
  EXPECT_TRUE(fired.empty());
}

}  // namespace
