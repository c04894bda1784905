// Instances that follow a master through its sentinels, with real processes: a master, a
// replica, three sentinels (quorum 2) and two instances, bidders and watchers on both.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::FreePort;
using velmora::testing::RedisCommand;
using velmora::testing::RunningServer;
using velmora::testing::ServerProcess;
using velmora::testing::WaitForCount;
using velmora::testing::WsClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Master, replica and sentinels all run this one binary; the sentinels get `--sentinel` as well.
constexpr const char* kRedis = "/usr/bin/redis-server";

// `done` runs at least once, even with a zero limit, and is checked every 50 ms. The result can
// therefore come up to 50 ms plus one run of `done` after `limit`. Returns true as soon as `done`
// holds and false once a check fails past the deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Any failure of the command, such as a server not yet listening, yields "". Polling loops then
// see "not yet" instead of an exception.
std::string Text(int port, const std::vector<std::string>& args) {
  try {
    return RedisCommand(port, args).text;
  } catch (const std::exception&) {
    return "";
  }
}

// A master, one replica and three sentinels watching them as "group".
class SentinelGroup {
 public:
  // Setup runs in a fixed order: a temporary folder, the master, then the replica. Once the
  // replica's link is up, the three sentinels start, and each must see the replica and its two
  // peers. Any step that fails throws.
  SentinelGroup() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char folder[] = "/tmp/velmora-sentinel-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    // `masterPort` and `replicaPort` already hold their FreePort values here. Default member
    // initialisers run before the constructor body.
    servers_[masterPort] = startRedis(masterPort, {});
    servers_[replicaPort] =
        startRedis(replicaPort, {"--replicaof", "127.0.0.1", std::to_string(masterPort)});
    // Sentinels start only once the replica reports master_link_status:up, with at most 15 s of
    // waiting.
    if (!Eventually(
            [&] {
              return Text(replicaPort, {"INFO", "replication"}).find("master_link_status:up") !=
                     std::string::npos;
            },
            15s)) {
      throw std::runtime_error("the replica did not sync");
    }
    // Quorum 2 of 3 means two sentinels must agree the master is down. down-after-milliseconds
    // 1000 lets a master that is silent for one second be judged down quickly.
    for (int i = 0; i < 3; ++i) {
      int port = FreePort();
      const std::string conf = folder_ + "/sentinel" + std::to_string(i) + ".conf";
      // The temporary ofstream is flushed and closed at the end of this statement, before the
      // sentinel process reads the file. Each sentinel gets its own file because a sentinel
      // rewrites its configuration as it learns the group.
      std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << folder_ << "\nlogfile "
                          << folder_ << "/sentinel" << i << ".log"
                          << "\nsentinel monitor group 127.0.0.1 " << masterPort << " 2"
                          << "\nsentinel down-after-milliseconds group 1000"
                          << "\nsentinel failover-timeout group 10000\n";
      sentinels_.push_back(
          std::make_unique<ServerProcess>(std::vector<std::string>{conf, "--sentinel"}, kRedis));
      // Ports are pushed in the same order as `sentinels_`, so `sentinelPorts[i]` is sentinel i.
      sentinelPorts.push_back(port);
    }
    // Each sentinel knows the replica and the two others before anything fails.
    for (int port : sentinelPorts) {
      // Each sentinel is checked in turn for exactly 1 replica and 2 other sentinels, with up to
      // 30 s each. A command that throws, such as one to a sentinel not yet listening, counts as
      // not yet.
      if (!Eventually(
              [&] {
                try {
                  return RedisCommand(port, {"SENTINEL", "replicas", "group"}).elements.size() ==
                             1 &&
                         RedisCommand(port, {"SENTINEL", "sentinels", "group"}).elements.size() ==
                             2;
                } catch (const std::exception&) {
                  return false;
                }
              },
              30s)) {
        throw std::runtime_error("the sentinels did not find each other");
      }
    }
  }

  // Sentinels are destroyed before the servers, so none of them is left watching a master that is
  // going away. remove_all uses the error_code overload so the destructor cannot throw.
  ~SentinelGroup() {
    sentinels_.clear();
    servers_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string Url() const {
    std::string url = "redis-sentinel://";
    for (std::size_t i = 0; i < sentinelPorts.size(); ++i) {
      url += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinelPorts[i]);
    }
    return url + "?master=group";
  }

  // The port of the master the sentinels name now.
  int MasterPort() {
    // Only the first sentinel is asked. Its reply is the pair [ip, port], and any other shape
    // yields 0.
    auto reply = RedisCommand(sentinelPorts[0], {"SENTINEL", "get-master-addr-by-name", "group"});
    return reply.elements.size() == 2 ? std::stoi(reply.elements[1].text) : 0;
  }

  // Resetting the pointer destroys the process but keeps the map entry. `operator[]` would add an
  // empty entry for an unknown port.
  void Kill(int port) { servers_[port].reset(); }

  // Members are initialised in declaration order, so both ports are chosen before `folder_` and
  // the servers exist.
  const int masterPort = FreePort();
  const int replicaPort = FreePort();
  std::vector<int> sentinelPorts;

 private:
  // `--save ""` turns off snapshots. The per-port log and dump names keep the two servers apart in
  // the shared folder. If PING gets no PONG within 10 s, the throw destroys `process` along with
  // its server.
  std::unique_ptr<ServerProcess> startRedis(int port, std::vector<std::string> extra) {
    std::vector<std::string> args{
        "--port",       std::to_string(port),
        "--bind",       "127.0.0.1",
        "--dir",        folder_,
        "--save",       "",
        "--logfile",    folder_ + "/redis" + std::to_string(port) + ".log",
        "--dbfilename", "dump" + std::to_string(port) + ".rdb"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = std::make_unique<ServerProcess>(args, kRedis);
    if (!Eventually([&] { return Text(port, {"PING"}) == "PONG"; }, 10s)) {
      throw std::runtime_error("no redis-server");
    }
    return process;
  }

  std::string folder_;
  std::map<int, std::unique_ptr<ServerProcess>> servers_;
  std::vector<std::unique_ptr<ServerProcess>> sentinels_;
};

// BidText("ann", 1001) gives {"auction_id":"lot","user_id":"ann","amount":1001}.
std::string BidText(const std::string& user, int amount) {
  return R"({"auction_id":"lot","user_id":")" + user + R"(","amount":)" + std::to_string(amount) +
         "}";
}

// The amount of an update of `user`'s bid; none for any other text.
std::optional<int> UpdateAmount(const std::string& text, const std::string& user) {
  // The whole text must match this exact field order. Other users' updates and error texts
  // therefore fail the match, or fail the user check that follows. The regex is static, so it is
  // compiled once.
  static const std::regex form(
      R"re(^\{"data":\{"auction_id":"lot","user_id":"([^"]*)","amount":([0-9]+),"timestamp":[0-9]+\},"type":"BID_UPDATE"\}$)re");
  std::smatch m;
  if (!std::regex_match(text, m, form) || m[1] != user) return {};
  return std::stoi(m[2]);
}

std::unique_ptr<RunningServer> StartInstance(const SentinelGroup& group) {
  auto instance = std::make_unique<RunningServer>(
      std::vector<std::string>{"-store", "redis", "-redis", group.Url()});
  if (!WaitForCount(instance->process, "Redis: connected to 127.0.0.1:", 2, 15s)) {
    throw std::runtime_error("the instance did not connect: " + instance->process.Stderr());
  }
  return instance;
}

// One bidder raising its own bid one unit at a time, each bid waiting for its answer, and
// what it heard.
struct Answer {
  // The amount that was bid.
  int amount;
  // The answer frame, or "(nothing)" when no decisive frame came within a read.
  std::string text;
  // Taken after the answer arrived; the gap and latency figures are measured from this.
  Clock::time_point at;
};

class Bidder {
 public:
  // A failed upgrade is only recorded, so the bidder is still built and its bids will go
  // unanswered.
  Bidder(const RunningServer& instance, std::string user) : client_(instance.port), user_(user) {
    EXPECT_TRUE(client_.Upgrade());
  }

  // Bids until `enough` says so or the time is up.
  void Run(int from, const std::function<bool(const std::vector<Answer>&)>& enough,
           std::chrono::seconds limit) {
    // `enough` sees every answer so far, including those from earlier calls to Run. The amount
    // rises by one per bid whatever the outcome, so bids from 1031 with three refusals accept at
    // most from 1034 onward.
    auto deadline = Clock::now() + limit;
    for (int amount = from; Clock::now() < deadline && !enough(answers); ++amount) {
      client_.SendText(BidText(user_, amount));
      std::string text = "(nothing)";
      for (;;) {
        // Each read may wait 5 s. Frames other than an error or this bid's own update are skipped,
        // so a stream of unrelated frames can extend the wait.
        auto frame = client_.ReadNonPing(5s, true);
        if (!frame) break;
        // Updates of earlier bids accepted late may come first.
        auto updated = UpdateAmount(frame->payload, user_);
        if (frame->payload.starts_with("error: ") || (updated && *updated == amount)) {
          text = frame->payload;
          break;
        }
      }
      // An answer is recorded for every bid, including a timeout whose text stays "(nothing)".
      answers.push_back({amount, text, Clock::now()});
      // Pausing after anything but an update keeps retries during an outage from spinning.
      if (!text.starts_with("{")) std::this_thread::sleep_for(50ms);
    }
  }

  // Answers accumulate across calls to Run; the tests slice them with an index taken before each
  // call.
  std::vector<Answer> answers;

 private:
  WsClient client_;
  std::string user_;
};

// Every update a watcher receives until told to stop.
class Watcher {
 public:
  explicit Watcher(const RunningServer& instance) : client_(instance.port) {
    EXPECT_TRUE(client_.Upgrade());
    // The thread appends to `seen` without a lock, so `seen` must be read only after Stop has
    // joined it. The 200 ms read timeout bounds how long Stop waits.
    thread_ = std::thread([this] {
      while (!stop_) {
        auto frame = client_.ReadNonPing(200ms, true);
        if (frame) seen.push_back(frame->payload);
      }
    });
  }
  // Stopping here means the thread is never left joinable, since destroying a joinable std::thread
  // terminates. Stop can be called more than once.
  ~Watcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The amounts of `user`'s updates, in the order they came.
  std::vector<int> Amounts(const std::string& user) const {
    std::vector<int> amounts;
    for (const auto& text : seen) {
      if (auto amount = UpdateAmount(text, user)) amounts.push_back(*amount);
    }
    return amounts;
  }

  std::vector<std::string> seen;

 private:
  WsClient client_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
};

// Only an update frame starts with "{". Error texts and "(nothing)" are not acceptances.
bool Accepted(const Answer& answer) {
  return answer.text.starts_with("{");
}

// A watcher's updates of one bidder came once each, in the order of the bids, and hold every
// bid its bidder saw accepted (a bid told "timed out" may be among them too).
void ExpectOnceInOrder(const std::vector<int>& seen, const std::vector<int>& accepted) {
  // adjacent_find with greater_equal finds the first pair where the earlier value is at least the
  // later one. Finding none means strictly increasing: [1031,1032,1032] fails, [1031,1033] passes.
  // Being sorted is also what makes the binary_search below valid.
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<int>()) == seen.end())
      << "each update once, in order";
  for (int amount : accepted) {
    EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), amount)) << amount << " missing";
  }
}

// Only these answers are true while a master fails over.
bool Truthful(const Answer& answer) {
  // "(nothing)", meaning no answer within the read timeout, is not in this list, and neither is
  // any other error text.
  return Accepted(answer) || answer.text == "error: auction store timed out" ||
         answer.text == "error: auction store unavailable";
}

// The test has three phases. First, 30 bids (1001–1030) go in on a healthy master. The master is
// then killed and bidding continues from 1031 until 20 more are accepted. Finally, the second
// instance and both watchers are checked against the new master.
TEST(RedisSentinelTest, AKilledMasterIsReplacedAndTheFeedGoesOn) {
  SentinelGroup group;
  auto first = StartInstance(group);
  auto second = StartInstance(group);
  Watcher watchFirst(*first), watchSecond(*second);
  Bidder bidder(*first, "ann");

  bidder.Run(
      1001, [](const auto& answers) { return answers.size() >= 30; }, 30s);
  ASSERT_TRUE(std::all_of(bidder.answers.begin(), bidder.answers.end(), Accepted));

  const auto killed = Clock::now();
  group.Kill(group.masterPort);
  // This index separates the answers given after the kill from the first 30.
  const std::size_t before = bidder.answers.size();
  bidder.Run(
      1031,
      [&](const auto& answers) {
        // Counting starts at `before`, so acceptances from before the kill do not count toward the
        // 20.
        return std::count_if(answers.begin() + before, answers.end(), Accepted) >= 20;
      },
      60s);
  std::vector<int> acceptedAfter;
  std::optional<Clock::time_point> firstAccepted;
  for (std::size_t i = before; i < bidder.answers.size(); ++i) {
    const Answer& answer = bidder.answers[i];
    EXPECT_TRUE(Truthful(answer)) << answer.amount << ": " << answer.text;
    if (!Accepted(answer)) continue;
    acceptedAfter.push_back(answer.amount);
    if (!firstAccepted) firstAccepted = answer.at;
  }
  // Passing this assert guarantees `firstAccepted` is set before it is dereferenced below.
  ASSERT_GE(acceptedAfter.size(), 20u) << first->process.Stderr();
  std::printf("kill to first accepted bid: %.2f s\n",
              std::chrono::duration<double>(*firstAccepted - killed).count());
  EXPECT_EQ(group.MasterPort(), group.replicaPort);
  EXPECT_TRUE(first->process.WaitForLine("Redis: master group is at 127.0.0.1:" +
                                         std::to_string(group.replicaPort)));

  // The other instance decides on the new master too.
  Bidder other(*second, "bob");
  // Bob starts at 5000 so his amounts never mix with Ann's. He bids until his latest answer is
  // accepted, so exactly one of his bids is accepted.
  other.Run(
      5000, [](const auto& answers) { return !answers.empty() && Accepted(answers.back()); }, 20s);
  ASSERT_FALSE(other.answers.empty());
  EXPECT_TRUE(Accepted(other.answers.back())) << other.answers.back().text;
  // The half-second pause lets the last updates reach both watchers before they stop.
  std::this_thread::sleep_for(500ms);
  watchFirst.Stop();
  watchSecond.Stop();

  // Every watcher got every update accepted on the new master, once, in one order.
  for (const Watcher* watcher : {&watchFirst, &watchSecond}) {
    std::vector<int> amounts = watcher->Amounts("ann");
    std::vector<int> afterKill;
    // Only amounts above 1030 are kept: the bids made after the kill, which alone are compared
    // with `acceptedAfter`.
    std::copy_if(amounts.begin(), amounts.end(), std::back_inserter(afterKill),
                 [&](int amount) { return amount > 1030; });
    ExpectOnceInOrder(afterKill, acceptedAfter);
    // Bob's earlier bids were refused, so each watcher must hold exactly one update from him: his
    // final, accepted bid.
    EXPECT_EQ(watcher->Amounts("bob"), std::vector<int>{other.answers.back().amount});
  }

  // Bids the old master accepted and did not pass on before it died are gone from the new
  // one: count them.
  auto entries = RedisCommand(group.replicaPort, {"XRANGE", "auctions:updates", "-", "+"});
  std::set<int> kept;
  for (const auto& entry : entries.elements) {
    // An XRANGE entry is [id, [field, value, field, value, ...]], hence the stride of 2 over the
    // inner array.
    const auto& fields = entry.elements[1].elements;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].text != "update") continue;
      static const std::regex amount(R"("amount":([0-9]+))");
      std::smatch m;
      if (std::regex_search(fields[i + 1].text, m, amount)) kept.insert(std::stoi(m[1]));
    }
  }
  int lost = 0;
  // An amount counts as lost when no "update" entry for it survives on the new master. The count
  // is printed, not asserted.
  for (int amount = 1001; amount <= 1030; ++amount) lost += kept.count(amount) == 0;
  std::printf("bids accepted on the old master and missing on the new one: %d of 30\n", lost);
}

TEST(RedisSentinelTest, APlannedSwitchRefusesNoBidWrongly) {
  SentinelGroup group;
  auto first = StartInstance(group);
  auto second = StartInstance(group);
  Watcher watchSecond(*second);
  Bidder bidder(*first, "ann");
  bidder.Run(
      1001, [](const auto& answers) { return answers.size() >= 20; }, 30s);

  // The failover is asked of sentinel 1, so the instance and sentinel 0 must learn of it from the
  // other sentinels.
  ASSERT_EQ(Text(group.sentinelPorts[1], {"SENTINEL", "FAILOVER", "group"}), "OK");
  // Bids go on until the instance has followed the switch and 20 more were accepted.
  const std::string switched =
      "Redis: master group is at 127.0.0.1:" + std::to_string(group.replicaPort);
  const std::size_t before = bidder.answers.size();
  std::optional<std::size_t> afterSwitch;
  bidder.Run(
      1021,
      [&](const auto& answers) {
        // `afterSwitch` records the answer count at the first moment the instance's log shows the
        // new master. From then on, 20 acceptances are needed.
        if (!afterSwitch && first->process.CountLines(switched) > 0) afterSwitch = answers.size();
        return afterSwitch &&
               std::count_if(answers.begin() + *afterSwitch, answers.end(), Accepted) >= 20;
      },
      60s);
  ASSERT_TRUE(afterSwitch) << first->process.Stderr();
  // The longest time between two decided bids.
  Clock::duration gap{};
  // Gaps are measured from the last answer before the switch was requested, then between accepted
  // answers only.
  Clock::time_point last = bidder.answers[before - 1].at;
  for (std::size_t i = before; i < bidder.answers.size(); ++i) {
    const Answer& answer = bidder.answers[i];
    EXPECT_TRUE(Truthful(answer)) << answer.amount << ": " << answer.text;
    if (!Accepted(answer)) continue;
    gap = std::max(gap, answer.at - last);
    last = answer.at;
  }
  std::printf(
      "longest time without a decision during the switch: %.2f s (%zu bids, %zd not "
      "decided)\n",
      std::chrono::duration<double>(gap).count(), bidder.answers.size() - before,
      std::count_if(bidder.answers.begin() + before, bidder.answers.end(),
                    [](const Answer& a) { return !Accepted(a); }));
  // Sentinel 0 may name the new master later than sentinel 1 does, hence the wait.
  EXPECT_TRUE(Eventually([&] { return group.MasterPort() == group.replicaPort; }, 20s));
  EXPECT_TRUE(first->process.WaitForLine("Redis: master group is at 127.0.0.1:" +
                                         std::to_string(group.replicaPort)));
  std::this_thread::sleep_for(500ms);
  watchSecond.Stop();
  // All of Ann's accepted bids, from before and after the switch, must reach the second instance's
  // watcher once each and in order.
  std::vector<int> expected;
  for (const auto& answer : bidder.answers) {
    if (Accepted(answer)) expected.push_back(answer.amount);
  }
  ExpectOnceInOrder(watchSecond.Amounts("ann"), expected);
}

}  // namespace
