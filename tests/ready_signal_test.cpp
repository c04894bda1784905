#include "platform/ready_signal.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::ReadySignal;

struct NamedWaiter final : platform::detail::Waiter {
  NamedWaiter(char name, std::string& woken) : name(name), woken(woken) {}
  void Wake() override { woken += name; }
  char name;
  std::string& woken;
};

// Subscriptions and removals ("+a" subscribes a, "-a" removes it), then one Notify: the
// waiters it reached, in order.
struct Case {
  std::vector<std::string> steps;
  std::string woken;
};

class ReadySignalTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadySignalTest, NotifyWakesEverySubscriberInTheOrderTheySubscribed) {
  std::string woken;
  std::map<char, std::shared_ptr<NamedWaiter>> waiters;
  ReadySignal signal;
  for (const std::string& step : GetParam().steps) {
    auto& waiter = waiters[step[1]];
    if (!waiter) waiter = std::make_shared<NamedWaiter>(step[1], woken);
    if (step[0] == '+') {
      signal.Subscribe(waiter);
    } else {
      signal.Unsubscribe(waiter.get());
    }
  }
  signal.Notify();
  EXPECT_EQ(woken, GetParam().woken);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReadySignalTest,
    ::testing::Values(Case{{}, ""}, Case{{"+a"}, "a"}, Case{{"+a", "+b", "+c"}, "abc"},
                      Case{{"+a", "-a"}, ""}, Case{{"+a", "-a", "+b"}, "b"},
                      // The first removed: the next takes its place, and later ones follow.
                      Case{{"+a", "+b", "+c", "-a"}, "bc"},
                      Case{{"+a", "+b", "+c", "-a", "+d"}, "bcd"},
                      Case{{"+a", "+b", "+c", "-a", "-b"}, "c"},
                      Case{{"+a", "+b", "+c", "-b"}, "ac"}, Case{{"+a", "+b", "-b", "-a"}, ""},
                      Case{{"+a", "-z"}, "a"}, Case{{"+a", "+b", "-z"}, "ab"}));

TEST(ReadySignalOwnership, HoldsEachWaiterUntilItIsRemoved) {
  std::string woken;
  ReadySignal signal;
  auto first = std::make_shared<NamedWaiter>('a', woken);
  auto second = std::make_shared<NamedWaiter>('b', woken);
  std::weak_ptr<NamedWaiter> firstHeld = first, secondHeld = second;
  signal.Subscribe(std::move(first));
  signal.Subscribe(std::move(second));
  EXPECT_FALSE(firstHeld.expired());
  EXPECT_FALSE(secondHeld.expired());
  signal.Unsubscribe(firstHeld.lock().get());
  EXPECT_TRUE(firstHeld.expired());
  EXPECT_FALSE(secondHeld.expired());
  signal.Unsubscribe(secondHeld.lock().get());
  EXPECT_TRUE(secondHeld.expired());
}

}  // namespace
