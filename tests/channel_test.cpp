/*
 * Exercises the channel, WaitAny and AsyncMutex primitives on a single-threaded io_context, with
 * no second thread. Each test spawns detached coroutines and drives them with io.poll(), which
 * runs every ready handler and returns without blocking. The order in which entries land in events
 * or similar vectors therefore shows exactly which coroutine ran, suspended or resumed at each
 * step. Channels are built with a capacity, where zero means a send must meet a waiting taker.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/wait_any.h"

namespace {

using platform::AsyncMutex;
using platform::Channel;
using platform::Received;
using platform::WaitAny;
namespace asio = boost::asio;

// Spawned tasks are detached, so their progress is seen only through what they record in events.
class ChannelTest : public ::testing::Test {
 protected:
  template <class Task>
  void Spawn(Task task) {
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  asio::io_context io;
  std::vector<std::string> events;
};

TEST_F(ChannelTest, CapacityZeroSendWaitsForTaker) {
  Channel<int> ch(0);
  Spawn([&]() -> asio::awaitable<void> {
    events.push_back("send start");
    bool ok = co_await ch.Send(7);
    events.push_back(ok ? "send done" : "send refused");
  });
  // The sender runs until it suspends in Send, because nobody takes the value yet.
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"send start"}));
  EXPECT_FALSE(ch.TrySend(8)) << "no taker waits, so a try-send must not put";

  Spawn([&]() -> asio::awaitable<void> {
    Received<int> r = co_await ch.Receive();
    events.push_back("took " + std::to_string(r.value));
  });
  io.poll();
  // The taker records first and the sender resumes after it: a capacity-zero Send completes only
  // once its value has been taken.
  EXPECT_EQ(events, (std::vector<std::string>{"send start", "took 7", "send done"}));
}

TEST_F(ChannelTest, CapacityZeroTrySendReachesWaitingTaker) {
  Channel<int> ch(0);
  Spawn([&]() -> asio::awaitable<void> {
    Received<int> r = co_await ch.Receive();
    events.push_back("took " + std::to_string(r.value));
  });
  io.poll();
  // True here only because the spawned taker is already suspended in Receive.
  EXPECT_TRUE(ch.TrySend(3));
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"took 3"}));
}

TEST_F(ChannelTest, BufferedIsFifoAndSendWaitsWhenFull) {
  Channel<int> ch(2);
  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await ch.Send(i);
      events.push_back("sent " + std::to_string(i));
    }
  });
  io.poll();
  // With capacity 2, the first two sends complete at once and the third suspends until there is
  // room.
  EXPECT_EQ(events, (std::vector<std::string>{"sent 1", "sent 2"}));
  EXPECT_EQ(ch.Size(), 2u);

  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Received<int> r = co_await ch.Receive();
      events.push_back("took " + std::to_string(r.value));
    }
  });
  io.poll();
  // "took 3" comes before "sent 3": the waiting sender's value is handed on while the sender is
  // still suspended, and it resumes last.
  EXPECT_EQ(events,
            (std::vector<std::string>{"sent 1", "sent 2", "took 1", "took 2", "took 3", "sent 3"}));
}

TEST_F(ChannelTest, TrySendOnFullReportsFalseAndKeepsValue) {
  Channel<std::string> ch(1);
  std::string first = "a", second = "b";
  EXPECT_TRUE(ch.TrySend(first));
  // The lvalue overload leaves second unmoved when it refuses.
  EXPECT_FALSE(ch.TrySend(second));
  EXPECT_EQ(second, "b") << "a refused value must stay with the caller";
  EXPECT_EQ(ch.Size(), 1u);
}

TEST_F(ChannelTest, CloseDeliversQueuedValuesThenClosed) {
  Channel<int> ch(4);
  ch.TrySend(1);
  ch.TrySend(2);
  ch.Close();
  std::vector<std::pair<int, bool>> got;
  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      Received<int> r = co_await ch.Receive();
      got.emplace_back(r.value, r.ok);
    }
  });
  io.poll();
  // Queued values survive the close. After them every receive reports ok false, with a
  // default-constructed value of 0.
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {0, false}, {0, false}}));
}

TEST_F(ChannelTest, CloseWakesWaitingTakerAndRefusesWaitingSender) {
  // empty has a taker waiting on capacity zero; full holds one value and gets a sender waiting for
  // room.
  Channel<int> empty(0), full(1);
  full.TrySend(1);
  std::optional<bool> takerOk, senderOk;
  Spawn([&]() -> asio::awaitable<void> { takerOk = (co_await empty.Receive()).ok; });
  Spawn([&]() -> asio::awaitable<void> { senderOk = co_await full.Send(2); });
  io.poll();
  EXPECT_FALSE(takerOk.has_value());
  EXPECT_FALSE(senderOk.has_value());
  empty.Close();
  full.Close();
  io.poll();
  EXPECT_EQ(takerOk, false);
  EXPECT_EQ(senderOk, false);
  EXPECT_EQ(full.TryReceive()->value, 1) << "the value queued before the close is still taken";
}

TEST_F(ChannelTest, StopWaitingSendersReleasesAndRefusesWaits) {
  Channel<int> ch(1);
  ch.TrySend(1);
  std::vector<bool> results;
  // This sender suspends because the single slot is taken.
  Spawn([&]() -> asio::awaitable<void> { results.push_back(co_await ch.Send(2)); });
  io.poll();
  ch.StopWaitingSenders();
  // A send started after StopWaitingSenders is refused at once rather than waiting.
  Spawn([&]() -> asio::awaitable<void> { results.push_back(co_await ch.Send(3)); });
  io.poll();
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_EQ(ch.Size(), 1u);
}

// a and b each start with 100 values and c stays empty. Each round takes at most one value from
// the chosen channel, so a and b stay ready for all 100 draws. The fixed seed makes the run
// repeatable.
TEST_F(ChannelTest, WaitAnyChoosesEveryReadyChannelUniformly) {
  Channel<int> a(100), b(100), c(100);
  for (int i = 0; i < 100; ++i) {
    a.TrySend(0);
    b.TrySend(1);
  }
  std::mt19937 random(12345);
  std::map<std::size_t, int> chosen;
  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      std::size_t index = co_await WaitAny(random, a, b, c);
      ++chosen[index];
      if (index == 0) a.TryReceive();
      if (index == 1) b.TryReceive();
    }
  });
  io.poll();
  EXPECT_EQ(chosen[0] + chosen[1], 100);
  EXPECT_EQ(chosen.count(2), 0u) << "an empty channel is never chosen";
  // With a fair coin, 100 draws land between 30 and 70 far beyond six sigma.
  EXPECT_GT(chosen[0], 30);
  EXPECT_GT(chosen[1], 30);
}

TEST_F(ChannelTest, WaitAnyWakesOnSendOrClose) {
  // On capacity zero, a sender suspended in Send counts as ready, so WaitAny picks b and
  // TryReceive takes the 5 from it. Closing a then wakes the wait too, and TryReceive reports it
  // closed.
  Channel<int> a(0), b(0);
  std::mt19937 random(1);
  std::vector<std::string> seen;
  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      std::size_t index = co_await WaitAny(random, a, b);
      auto r = (index == 0 ? a : b).TryReceive();
      seen.push_back(std::to_string(index) + (r->ok ? ":" + std::to_string(r->value) : ":closed"));
    }
  });
  io.poll();
  EXPECT_TRUE(seen.empty());
  Spawn([&]() -> asio::awaitable<void> { co_await b.Send(5); });
  io.poll();
  a.Close();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:5", "0:closed"}));
}

// The task owns held, so watch expires exactly when the coroutine frame is destroyed. The channels
// go out of scope while the task still waits in WaitAny on them.
TEST_F(ChannelTest, TaskWaitingInWaitAnyIsFreedWithItsSources) {
  asio::io_context context;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool resumed = false;
  {
    Channel<int> a(1), b(0);
    asio::co_spawn(
        context,
        [&, held = std::move(alive)]() -> asio::awaitable<void> {
          std::mt19937 random(1);
          co_await WaitAny(random, a, b);
          resumed = true;
        },
        asio::detached);
    context.poll();
    EXPECT_FALSE(watch.expired()) << "the task waits";
  }
  context.restart();
  context.poll();  // Asio unwinds a dropped task's frames through its executor
  EXPECT_TRUE(watch.expired()) << "nothing else holds the waiting task once its channels are gone";
  EXPECT_FALSE(resumed) << "a task must not run on over sources that are gone";
}

TEST_F(ChannelTest, AsyncMutexHandsOverInFifoOrder) {
  AsyncMutex mutex;
  Channel<int> gate(0);
  // The guard unlocks when the coroutine body ends. The first task holds the lock while it waits
  // at the capacity-zero gate.
  auto task = [&](std::string name, bool holdAtGate) -> asio::awaitable<void> {
    auto guard = co_await mutex.Lock();
    events.push_back(name + " in");
    if (holdAtGate) co_await gate.Receive();
    events.push_back(name + " out");
  };
  Spawn(task("first", true));
  io.poll();
  Spawn(task("second", false));
  Spawn(task("third", false));
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"first in"}));
  EXPECT_TRUE(mutex.Locked());
  // Succeeds because the first task is suspended in Receive. The lock then passes to second and
  // third in the order they called Lock.
  gate.TrySend(0);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"first in", "first out", "second in", "second out",
                                              "third in", "third out"}));
  EXPECT_FALSE(mutex.Locked());
}

}  // namespace
