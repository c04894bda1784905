#include "platform/quiet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/channel.h"

namespace {

using platform::Channel;
using platform::Quiet;
namespace asio = boost::asio;

constexpr std::size_t kTurn = Quiet::kTasksPerTurn;

// A deferred task that notes when it runs, then does `then`.
struct Noted final : Quiet::Task {
  Noted(std::string name, std::vector<std::string>& events)
      : name(std::move(name)), events(events) {}
  ~Noted() {
    if (Deferred()) Quiet::Of(executor).Withdraw(this);
  }
  void RunWhenQuiet() override {
    events.push_back(name);
    if (then) then();
  }

  std::string name;
  std::vector<std::string>& events;
  std::function<void()> then;
  asio::any_io_executor executor;
};

class QuietTest : public ::testing::Test {
 protected:
  // Tasks named "0", "1", ... not yet deferred.
  void MakeTasks(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      tasks.push_back(std::make_unique<Noted>(std::to_string(i), events));
      tasks.back()->executor = io.get_executor();
    }
  }
  void Defer(Noted& task) { Quiet::Of(io.get_executor()).Defer(&task); }
  void DeferAll() {
    for (auto& task : tasks) Defer(*task);
  }
  // Other work of the loop: a handler that notes "pass" once per pass over the queue, until
  // `until` holds.
  void PassUntil(std::function<bool()> until) {
    pass = [this, until] {
      events.push_back("pass");
      if (!until()) asio::post(io, pass);
    };
    asio::post(io, pass);
  }
  std::vector<std::string> TasksRun() const {
    std::vector<std::string> run;
    for (const auto& e : events) {
      if (e != "pass" && e.rfind("hop", 0) != 0) run.push_back(e);
    }
    return run;
  }
  std::vector<std::string> Names(std::size_t from, std::size_t to) const {
    std::vector<std::string> names;
    for (std::size_t i = from; i < to; ++i) names.push_back(std::to_string(i));
    return names;
  }

  asio::io_context io;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<Noted>> tasks;
  std::function<void()> pass;
};

TEST_F(QuietTest, ManyTasksRunInTurnsWithTheLoopsOtherWorkBetween) {
  const std::size_t count = 2 * kTurn + 3;
  MakeTasks(count);
  PassUntil([&] { return TasksRun().size() == count; });
  DeferAll();
  io.poll();

  EXPECT_EQ(TasksRun(), Names(0, count)) << "each once, in the order deferred";
  std::size_t inARow = 0, longest = 0, turns = 0;
  for (const auto& e : events) {
    if (e == "pass") {
      turns += inARow > 0;
      inARow = 0;
    } else {
      longest = std::max(longest, ++inARow);
    }
  }
  turns += inARow > 0;
  EXPECT_LE(longest, kTurn) << "other work waits for one turn at most, not for every task";
  EXPECT_EQ(turns, 3u);
}

TEST_F(QuietTest, TaskDeferredDuringARoundRunsAfterThoseAlreadyWaiting) {
  MakeTasks(2 * kTurn + 1);
  Noted late("late", events);
  late.executor = io.get_executor();
  // After the first turn: a task deferred anew, one that has already run, and one whose turn
  // has not come yet (which must not run twice).
  tasks[kTurn - 1]->then = [&] {
    Defer(late);
    Defer(*tasks[0]);
    Defer(*tasks[2 * kTurn]);
  };
  DeferAll();
  io.poll();

  std::vector<std::string> expected = Names(0, 2 * kTurn + 1);
  expected.push_back("late");
  expected.push_back("0");
  EXPECT_EQ(TasksRun(), expected);
  EXPECT_FALSE(tasks[0]->Deferred());
  EXPECT_FALSE(late.Deferred());
}

TEST_F(QuietTest, WithdrawnTaskDoesNotRunAndTheOthersStillDo) {
  MakeTasks(2 * kTurn);
  // Gone during the first turn: one of this turn, one of the next.
  tasks[1]->then = [&] {
    tasks[2].reset();
    tasks[kTurn + 1].reset();
  };
  DeferAll();
  io.poll();

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 2 * kTurn; ++i) {
    if (i != 2 && i != kTurn + 1) expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(TasksRun(), expected);
}

// Two tasks hand a token back and forth `hops` times over channels without room, noting each
// hop: a chain of hand-offs like a bid's way through the lock and the hub.
asio::awaitable<void> Relay(Channel<int>& from, Channel<int>& to, std::vector<std::string>& events,
                            int hops, bool starts) {
  for (int hop = starts ? 0 : 1; hop < hops; hop += 2) {
    if (hop > 0 || !starts) co_await from.Receive();
    events.push_back("hop" + std::to_string(hop));
    if (hop + 1 < hops) co_await to.Send(hop);
  }
}

TEST_F(QuietTest, EveryTurnWaitsForHandOffsStartedBeforeItToSettle) {
  struct Case {
    int hops;
    bool settles;  // within the passes a turn waits at most
  };
  for (const Case& c : {Case{10, true}, Case{4 * Quiet::kMaxPasses, false}}) {
    SCOPED_TRACE(c.hops);
    events.clear();
    tasks.clear();
    MakeTasks(2 * kTurn);
    Channel<int> ping(0), pong(0);
    // A bid read between two turns: its chain starts after the first turn.
    tasks[kTurn - 1]->then = [&] {
      asio::co_spawn(io, Relay(ping, pong, events, c.hops, true), asio::detached);
      asio::co_spawn(io, Relay(pong, ping, events, c.hops, false), asio::detached);
    };
    DeferAll();
    io.restart();
    io.poll();

    ASSERT_EQ(TasksRun(), Names(0, 2 * kTurn));
    const auto at = [&](const std::string& name) {
      return std::find(events.begin(), events.end(), name) - events.begin();
    };
    const auto lastHop = at("hop" + std::to_string(c.hops - 1));
    const auto nextTurn = at(std::to_string(kTurn));
    ASSERT_LT(lastHop, static_cast<std::ptrdiff_t>(events.size()));
    if (c.settles) {
      EXPECT_LT(lastHop, nextTurn) << "the chain is through before the next turn";
    } else {
      EXPECT_GT(lastHop, nextTurn) << "a steady stream of hand-offs must not hold turns back";
    }
  }
}

}  // namespace
