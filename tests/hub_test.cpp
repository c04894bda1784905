/*
 * Tests the hub's event loop, which takes clients from the Register and Unregister channels and
 * messages from Broadcast. It fans each message out to every registered client's Send queue. The
 * fixture runs Run on an io_context it polls by hand, so each Put completes only if the loop has
 * already received the value, and results are checked right after. Clients carry no connection;
 * the tests read their Send queues directly and watch the log and the metrics. A client whose
 * queue is full is closed and removed during the broadcast itself.
 */
#include "internal/hub/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/hub/client.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace asio = boost::asio;
using velmora::hub::Client;
using velmora::hub::Hub;
using velmora::hub::Message;

using velmora::testing::LogCapture;

// Frees what a hub left running would keep for ever: the loop's suspended wait is woken onto
// the io_context, which is destroyed first and frees it unrun; clients and the hub refer to
// each other.
void Dismantle(Hub& hub) {
  hub.Register.Signal().Notify();
  hub.Clients.clear();
}

class HubTest : public ::testing::Test {
 protected:
  // metrics_ is declared before hub_, so it exists when NewHub receives it; the spawned Run does
  // nothing until io_ is polled.
  HubTest() : hub_(velmora::hub::NewHub(metrics_)) {
    asio::co_spawn(io_, hub_->Run(), asio::detached);
  }

  // A client record without a connection: the hub only uses Send.
  std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(hub_, nullptr, nullptr); }

  template <class T>
  void Put(platform::Channel<T>& channel, T value) {
    // Stays false unless the sending coroutine finishes during the poll; it then holds Send's
    // result.
    bool done = false;
    asio::co_spawn(
        io_,
        [&channel, value, &done]() -> asio::awaitable<void> {
          done = co_await channel.Send(value);
        },
        asio::detached);
    // poll runs only ready handlers and returns, so the test thread never blocks; a value the loop
    // did not take leaves the sender suspended and the assertion fails.
    io_.poll();
    ASSERT_TRUE(done) << "the hub's loop did not take the value";
  }
  void Register(const std::shared_ptr<Client>& c) { Put(hub_->Register, c); }
  void Unregister(const std::shared_ptr<Client>& c) { Put(hub_->Unregister, c); }
  Message Broadcast(std::string text) {
    auto message = std::make_shared<const std::string>(std::move(text));
    Put(hub_->Broadcast, message);
    return message;
  }

  // Everything queued on the client's Send, taken out.
  static std::vector<Message> Drain(Client& client) {
    std::vector<Message> out;
    // TryReceive returns empty when nothing is queued, and a result whose ok is false ends the
    // loop as well.
    while (auto received = client.Send.TryReceive()) {
      if (!received->ok) break;
      out.push_back(received->value);
    }
    return out;
  }

  // Runs before any member is destroyed; members then go in reverse order, io_ first, then hub_,
  // metrics_ and log_.
  ~HubTest() override { Dismantle(*hub_); }

  LogCapture log_;
  velmora::metrics::ServiceMetrics metrics_;
  std::shared_ptr<Hub> hub_;
  asio::io_context io_;
};

TEST_F(HubTest, RegistrationCounts) {
  auto a = NewClient();
  auto b = NewClient();
  Register(a);
  Register(b);
  // Registering the same client again keeps the count at 2 but still logs a line.
  Register(a);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Client registered. Total clients: 1",
                                                   "Client registered. Total clients: 2",
                                                   "Client registered. Total clients: 2"}));
  Unregister(a);
  // Unregistering closes only that client's queue.
  EXPECT_TRUE(a->Send.Closed());
  EXPECT_FALSE(b->Send.Closed());
  Unregister(a);
  Unregister(b);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Client unregistered. Total clients: 1",
                                                   "Client unregistered. Total clients: 0"}))
      << "a second unregistration does nothing";
  EXPECT_TRUE(hub_->Clients.empty());
}

TEST_F(HubTest, BroadcastGoesToEveryClientWithoutCopying) {
  Broadcast("to nobody");
  EXPECT_TRUE(log_.Take().empty());

  std::vector<std::shared_ptr<Client>> clients = {NewClient(), NewClient(), NewClient()};
  for (auto& c : clients) Register(c);
  log_.Take();
  Message first = Broadcast("first");
  Message second = Broadcast("second");
  for (auto& c : clients) {
    std::vector<Message> got = Drain(*c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].get(), first.get()) << "the same bytes, not a copy";
    EXPECT_EQ(got[1].get(), second.get());
  }
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(HubTest, FullQueueDropsTheClientOnTheSpot) {
  auto slow = NewClient();
  auto fast = NewClient();
  Register(slow);
  Register(fast);
  log_.Take();
  // 255 queued plus the first broadcast make 256, which still fits; the next broadcast finds the
  // queue full.
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(slow->Send.TrySend(std::make_shared<const std::string>("old")));
  }
  Message fits = Broadcast("256th");
  EXPECT_FALSE(slow->Send.Closed());
  EXPECT_EQ(slow->Send.Size(), 256u);
  EXPECT_EQ(hub_->Clients.size(), 2u);

  Broadcast("one too many");
  EXPECT_TRUE(slow->Send.Closed());
  EXPECT_EQ(hub_->Clients.size(), 1u);
  EXPECT_TRUE(log_.Take().empty()) << "a drop is not logged";
  std::vector<Message> queued = Drain(*slow);
  ASSERT_EQ(queued.size(), 256u) << "what was queued stays queued";
  EXPECT_EQ(queued.back().get(), fits.get());
  EXPECT_EQ(Drain(*fast).size(), 2u) << "the other client is not affected";
  // Counted on the hub's own metrics, which start at zero for each hub.
  const auto& slowDrops =
      metrics_
          .clientsDropped[static_cast<std::size_t>(velmora::metrics::ClientEnd::kSlowReader) - 1];
  // Both broadcasts count, including the one that dropped a client; clientsDropped is indexed by
  // the ClientEnd value minus one.
  EXPECT_EQ(metrics_.updatesBroadcast.Value(), 2u);
  EXPECT_EQ(slowDrops.Value(), 1u);

  Unregister(slow);
  EXPECT_TRUE(log_.Take().empty()) << "unregistering a dropped client does nothing";
  EXPECT_EQ(slowDrops.Value(), 1u) << "nor counts it again";
  // The total of 2 shows the dropped client was already gone from Clients.
  Register(NewClient());
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"Client registered. Total clients: 2"});
}

TEST_F(HubTest, DropsDuringAPassDoNotDisturbIt) {
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(NewClient());
    Register(clients.back());
  }
  // Every other client is full, so half are dropped in the middle of one pass.
  for (int i = 0; i < 8; i += 2) {
    while (clients[i]->Send.Size() < 256) clients[i]->Send.TrySend(Message());
  }
  // Four clients are closed and erased in the same pass that delivers to the other four.
  Message message = Broadcast("m");
  for (int i = 0; i < 8; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(clients[i]->Send.Closed()) << i;
      continue;
    }
    std::vector<Message> got = Drain(*clients[i]);
    ASSERT_EQ(got.size(), 1u) << "client " << i << " is offered the message exactly once";
    EXPECT_EQ(got[0].get(), message.get());
  }
  EXPECT_EQ(hub_->Clients.size(), 4u);
}

// Register and Broadcast ready at once: neither channel has priority. Each hub draws its
// choices from a source of its own, so all of the runs go one way only once in 2^31.
TEST(HubChoiceTest, ReadyChannelsAreTakenInRandomOrder) {
  LogCapture log;
  int reached = 0;
  constexpr int kRuns = 32;
  for (int run = 0; run < kRuns; ++run) {
    asio::io_context io;
    velmora::metrics::ServiceMetrics metrics;
    auto hub = velmora::hub::NewHub(metrics);
    // A fresh hub, metrics and io_context in each run keep the runs independent.
    auto client = std::make_shared<Client>(hub, nullptr, nullptr);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await hub->Register.Send(client); },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await hub->Broadcast.Send(std::make_shared<const std::string>("m"));
        },
        asio::detached);
    // This poll parks both senders before Run starts, so the loop finds both channels ready on its
    // first choice.
    io.poll();
    asio::co_spawn(io, hub->Run(), asio::detached);
    io.poll();
    ASSERT_EQ(hub->Clients.size(), 1u);
    // A run counts when the client holds one message, meaning its registration was taken before
    // the broadcast.
    reached += client->Send.Size() == 1;
    Dismantle(*hub);
  }
  // Together the two bounds require each order to have occurred at least once in the 32 runs.
  EXPECT_GT(reached, 0) << "the broadcast never went first";
  EXPECT_LT(reached, kRuns) << "the registration never went first";
}

}  // namespace
