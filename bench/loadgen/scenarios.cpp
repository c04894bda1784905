#include "bench/loadgen/scenarios.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/proc.h"

namespace loadgen {

namespace {

// Bidders pause while the crowd is owed this many updates per connection on average,
// so that a generator slower than the server cannot make the server drop its readers.
constexpr std::int64_t kOwedPerConn = 64;
constexpr double kGeneratorBusy = 85.0;
constexpr double kContended = 5.0;

double RealSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string RunTag() {
  std::uint64_t x =
      static_cast<std::uint64_t>(NowNs()) ^ (static_cast<std::uint64_t>(::getpid()) << 20);
  x *= 0x9E3779B97F4A7C15ull;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag = "t";
  for (int i = 0; i < 6; ++i) tag += kDigits[(x >> (7 * i + 13)) % 36];
  return tag;
}

bool Eat(std::string_view& rest, std::string_view part) {
  if (rest.size() < part.size() || rest.compare(0, part.size(), part) != 0) return false;
  rest.remove_prefix(part.size());
  return true;
}

// A JSON integer without sign: digits, no leading zero.
bool EatNumber(std::string_view& rest, std::int64_t& value) {
  std::size_t i = 0;
  value = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    if (i == 18) return false;
    value = value * 10 + (rest[i] - '0');
    ++i;
  }
  if (i == 0 || (i > 1 && rest[0] == '0')) return false;
  rest.remove_prefix(i);
  return true;
}

std::string Shown(std::string_view text) {
  std::string s(text.substr(0, 160));
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return "\"" + s + (text.size() > 160 ? "...\"" : "\"");
}

double Ms(std::uint64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

void PutLatency(Report& report, const std::string& key, const std::string& title,
                const Histogram& h) {
  report.Number(key + "_p50_ms", "", Ms(h.Quantile(0.50)), 3);
  report.Number(key + "_p99_ms", "", Ms(h.Quantile(0.99)), 3);
  report.Number(key + "_max_ms", "", Ms(h.Max()), 3);
  report.Integer(key + "_samples", "", static_cast<std::int64_t>(h.Count()));
  report.Line(title + " p50 / p99 / max",
              Fixed(Ms(h.Quantile(0.50)), 3) + " / " + Fixed(Ms(h.Quantile(0.99)), 3) + " / " +
                  Fixed(Ms(h.Max()), 3) + " ms (" + std::to_string(h.Count()) + " samples)");
}

void WriteCdf(const std::string& path, const Histogram& h, Report& report) {
  if (path.empty()) return;
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    report.Warn("cannot write " + path);
    return;
  }
  h.WriteCdf(out);
  std::fclose(out);
}

// CPU time of every process in `pids` summed; -1 when one cannot be read.
std::int64_t CpuNs(const std::vector<pid_t>& pids, std::int64_t (*read)(pid_t)) {
  if (pids.empty()) return -1;
  std::int64_t total = 0;
  for (pid_t pid : pids) {
    std::int64_t ns = read(pid);
    if (ns < 0) return -1;
    total += ns;
  }
  return total;
}

// CPU used by the servers, by the store behind them and by this process over one window of
// wall time.
class Usage {
 public:
  explicit Usage(const Options& options) : servers_(options.serverPids), redis_(options.redisPid) {
    if (servers_.empty() && options.serverPid > 0) servers_.push_back(options.serverPid);
  }

  void Start() {
    wall_ = NowNs();
    self_ = SelfCpuNs();
    server0_ = CpuNs(servers_, ProcessCpuNs);
    wait0_ = CpuNs(servers_, ProcessWaitNs);
    redis0_ = redis_ > 0 ? ProcessCpuNs(redis_) : -1;
    selfWait0_ = ProcessWaitNs(::getpid());
  }
  void Stop() {
    wallEnd_ = NowNs();
    selfEnd_ = SelfCpuNs();
    server1_ = CpuNs(servers_, ProcessCpuNs);
    wait1_ = CpuNs(servers_, ProcessWaitNs);
    redis1_ = redis_ > 0 ? ProcessCpuNs(redis_) : -1;
    selfWait1_ = ProcessWaitNs(::getpid());
  }
  double Seconds() const { return static_cast<double>(wallEnd_ - wall_) / 1e9; }
  double ServerNs() const {
    return server0_ < 0 || server1_ < 0 ? std::nan("") : static_cast<double>(server1_ - server0_);
  }
  double RedisNs() const {
    return redis0_ < 0 || redis1_ < 0 ? std::nan("") : static_cast<double>(redis1_ - redis0_);
  }

  // The store's CPU per unit of work (`per`: accepted bids, replies), when one was watched.
  void PutRedis(Report& report, const std::string& key, const std::string& title,
                std::int64_t per) const {
    if (redis_ <= 0) return;
    double wall = static_cast<double>(wallEnd_ - wall_);
    report.Number("redis_cpu_pct", "", 100.0 * RedisNs() / wall, 1);
    report.Number("redis_cpu_ms", "", RedisNs() / 1e6, 1);
    if (per > 0) {
      report.Number(key, title, RedisNs() / 1e3 / static_cast<double>(per), 2, " us");
    }
    report.Line("Redis CPU", Fixed(100.0 * RedisNs() / wall, 1) + " % of a core");
  }

  void Put(Report& report) const {
    double wall = static_cast<double>(wallEnd_ - wall_);
    double self = 100.0 * static_cast<double>(selfEnd_ - self_) / wall;
    double server = 100.0 * ServerNs() / wall;
    report.Number("server_cpu_pct", "", server, 1);
    report.Number("server_cpu_ms", "", ServerNs() / 1e6, 1);
    report.Number("generator_cpu_pct", "", self, 1);
    report.Line("server CPU / generator CPU", (std::isfinite(server) ? Fixed(server, 1) : "n/a") +
                                                  " % / " + Fixed(self, 1) + " % of a core");
    // Time spent ready to run while something else had the core: other processes.
    double serverWait = wait0_ < 0 || wait1_ < 0
                            ? std::nan("")
                            : 100.0 * static_cast<double>(wait1_ - wait0_) / wall;
    double selfWait = 100.0 * static_cast<double>(selfWait1_ - selfWait0_) / wall;
    report.Number("server_cpu_wait_pct", "", serverWait, 1);
    report.Number("generator_cpu_wait_pct", "", selfWait, 1);
    report.Line("waited for a core: server / generator",
                (std::isfinite(serverWait) ? Fixed(serverWait, 1) : "n/a") + " % / " +
                    Fixed(selfWait, 1) + " % of the time");
    if (serverWait > kContended || selfWait > kContended) {
      report.Warn("other processes took the cores (server waited " + Fixed(serverWait, 1) +
                  " %, generator " + Fixed(selfWait, 1) + " % of the time): figures are noisy");
    }
    if (self > kGeneratorBusy) {
      report.Warn("the generator used " + Fixed(self, 1) +
                  " % of its core: figures may be bound by the generator, not the server");
      report.Integer("generator_saturated", "", 1);
    } else {
      report.Integer("generator_saturated", "", 0);
    }
  }

 private:
  std::vector<pid_t> servers_;
  pid_t redis_;
  std::int64_t wall_ = 0, wallEnd_ = 0, self_ = 0, selfEnd_ = 0, server0_ = -1, server1_ = -1;
  std::int64_t wait0_ = -1, wait1_ = -1, selfWait0_ = 0, selfWait1_ = 0;
  std::int64_t redis0_ = -1, redis1_ = -1;
};

// Subscribers that only read and bidders with an auction each. Connection ids 0..B-1 are
// the bidders, B.. the subscribers; every connection must receive every update.
class Crowd final : public Handler {
 public:
  enum class Pace { kClosedLoop, kFixedRate };

  Crowd(const Options& options, const std::vector<Target>& targets, int subscribers, int bidders,
        Report& report)
      : options_(options),
        report_(report),
        loop_(targets, *this),
        bidders_(bidders),
        n_(subscribers + bidders),
        tag_(RunTag()),
        next_(static_cast<std::size_t>(n_) * static_cast<std::size_t>(bidders), 1),
        syncSeen_(static_cast<std::size_t>(n_), 0),
        sent_(static_cast<std::size_t>(bidders), 0),
        confirmed_(static_cast<std::size_t>(bidders), 0),
        sendNs_(static_cast<std::size_t>(bidders)) {
    head_ = "{\"data\":{\"auction_id\":\"" + tag_ + "-";
    for (int b = 0; b < bidders; ++b) {
      mid_.push_back("\",\"user_id\":\"u" + std::to_string(b) + "\",\"amount\":");
      sendNs_[static_cast<std::size_t>(b)].push_back(0);
    }
    syncSendNs_.push_back(0);
    conns_.resize(static_cast<std::size_t>(n_), nullptr);
    wall0_ = RealSeconds();
    mono0_ = NowNs();
  }

  // Opens every connection, `connectWindow` handshakes at a time.
  bool Open(double timeoutS) {
    openStart_ = NowNs();
    std::int64_t deadline = openStart_ + static_cast<std::int64_t>(timeoutS * 1e9);
    if (options_.connectRate > 0) {
      loop_.SetTicker(1000000, [this](std::uint64_t) { ConnectMore(); });
    }
    ConnectMore();
    bool done = loop_.RunUntil(deadline, [this] { return opened_ == n_ || closed_ > 0; });
    loop_.SetTicker(0, nullptr);
    if (!done) {
      report_.Problem("only " + std::to_string(opened_) + " of " + std::to_string(n_) +
                      " connections opened within " + Fixed(timeoutS, 0) + " s");
    }
    return opened_ == n_;
  }

  // Broadcasts until every connection has received one, which proves each is registered.
  // A connection may not be registered yet when the first broadcast goes out; another is
  // sent only once arrivals have stopped, so a slow server is not flooded.
  bool Barrier(double timeoutS) {
    barrier_ = true;
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutS * 1e9);
    constexpr std::int64_t kQuiet = 300000000;
    while (closed_ == 0) {
      SendSync();
      std::int64_t sentAt = NowNs();
      auto quiet = [&] {
        std::int64_t now = NowNs();
        return now - sentAt > kQuiet && now - lastSyncArrival_ > kQuiet;
      };
      if (loop_.RunUntil(deadline, [&] { return syncAtLatest_ == n_ || closed_ > 0 || quiet(); }) &&
          syncAtLatest_ == n_) {
        break;
      }
      if (NowNs() >= deadline) {
        std::int64_t never = std::count(syncSeen_.begin(), syncSeen_.end(), 0u);
        report_.Problem(std::to_string(never) + " of " + std::to_string(n_) +
                        " connections received no broadcast within " + Fixed(timeoutS, 0) + " s");
        return false;
      }
    }
    barrier_ = false;
    return closed_ == 0;
  }

  // One broadcast to all; its time to reach every connection, or -1.
  std::int64_t Broadcast(double timeoutS) {
    SendSync();
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutS * 1e9);
    if (!loop_.RunUntil(deadline, [this] { return syncAtLatest_ == n_ || closed_ > 0; }) ||
        closed_ > 0) {
      report_.Problem("a broadcast reached " + std::to_string(syncAtLatest_) + " of " +
                      std::to_string(n_) + " connections within " + Fixed(timeoutS, 0) + " s");
      return -1;
    }
    return syncLastNs_;
  }

  // One ping from every connection; true once each has had its pong.
  bool PingEach(double timeoutS) {
    pinging_ = true;
    pongs_ = 0;
    for (Conn* conn : conns_) loop_.SendPing(*conn, "are you there");
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutS * 1e9);
    bool done = loop_.RunUntil(deadline, [this] { return pongs_ == n_ || closed_ > 0; });
    pinging_ = false;
    if (!done) {
      report_.Problem(std::to_string(pongs_) + " of " + std::to_string(n_) +
                      " pings answered within " + Fixed(timeoutS, 0) + " s");
    }
    return done && closed_ == 0;
  }

  // One bid from every connection that the server refuses; true once each has its answer.
  bool RefuseEach(double timeoutS) {
    refusing_ = true;
    refusals_ = 0;
    const std::string bid =
        "{\"auction_id\":\"" + tag_ +
        "-refused\",\"user_id\":\"r\",\"amount\":" + std::string(kRefusedAmount) + "}";
    for (Conn* conn : conns_) loop_.SendText(*conn, bid);
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutS * 1e9);
    bool done = loop_.RunUntil(deadline, [this] { return refusals_ == n_ || closed_ > 0; });
    refusing_ = false;
    if (!done) {
      report_.Problem(std::to_string(refusals_) + " of " + std::to_string(n_) +
                      " refused bids answered within " + Fixed(timeoutS, 0) + " s");
    }
    return done && closed_ == 0;
  }

  void Settle(double seconds) {
    loop_.RunUntil(NowNs() + static_cast<std::int64_t>(seconds * 1e9),
                   [this] { return closed_ > 0; });
  }

  // The bidding phase, then the wait until every update has arrived everywhere.
  void Bid(Pace pace, double seconds, std::int64_t maxBids, double rate, double drainS,
           Usage& usage) {
    pace_ = pace;
    maxBids_ = maxBids;
    running_ = true;
    usage.Start();
    phaseStart_ = NowNs();
    lastDelivery_ = phaseStart_;
    std::int64_t stopAt = phaseStart_ + static_cast<std::int64_t>(seconds * 1e9);
    if (pace == Pace::kClosedLoop) {
      for (int b = 0; b < bidders_; ++b) MaybeBid(b);
    } else {
      loop_.SetTicker(static_cast<std::int64_t>(1e9 / rate), [this](std::uint64_t ticks) {
        for (std::uint64_t i = 0; i < ticks && running_ && totalSent_ < maxBids_; ++i) {
          SendBid(static_cast<int>(rotor_++ % static_cast<std::uint64_t>(bidders_)));
        }
      });
    }
    loop_.RunUntil(stopAt, [this] {
      return closed_ > 0 || (pace_ == Pace::kClosedLoop && totalSent_ >= maxBids_);
    });
    running_ = false;
    loop_.SetTicker(0, nullptr);
    std::int64_t drainUntil = NowNs() + static_cast<std::int64_t>(drainS * 1e9);
    bool drained = loop_.RunUntil(
        drainUntil, [this] { return delivered_ + lost_ >= totalSent_ * n_ || closed_ > 0; });
    usage.Stop();
    if (!drained) {
      std::int64_t missing = 0, short_ = 0;
      for (int i = 0; i < n_; ++i) {
        bool some = false;
        for (int b = 0; b < bidders_; ++b) {
          std::int64_t got = next_[Slot(i, b)] - 1;
          if (got < sent_[static_cast<std::size_t>(b)]) {
            missing += sent_[static_cast<std::size_t>(b)] - got;
            some = true;
          }
        }
        short_ += some;
      }
      report_.Problem(std::to_string(missing) + " updates never arrived (" +
                      std::to_string(short_) + " connections short) within " + Fixed(drainS, 0) +
                      " s of the last bid");
    }
  }

  void PutChecks() {
    report_.Integer("updates_checked", "", checked_);
    report_.Integer("lost", "", lost_);
    report_.Integer("dropped", "", closed_);
    report_.Line("checked", std::to_string(checked_) + " messages byte for byte, " +
                                std::to_string(lost_) + " lost, " + std::to_string(closed_) +
                                " connections dropped");
  }

  double PhaseSeconds() const { return static_cast<double>(lastDelivery_ - phaseStart_) / 1e9; }
  double OpenSeconds() const { return static_cast<double>(lastOpen_ - openStart_) / 1e9; }
  std::int64_t TotalSent() const { return totalSent_; }
  std::int64_t Confirmed() const {
    std::int64_t c = 0;
    for (auto v : confirmed_) c += v;
    return c;
  }
  std::int64_t Delivered() const { return delivered_; }
  std::int64_t Parked() const { return parkings_; }
  std::size_t Open() const { return loop_.OpenCount(); }
  const Histogram& SubscriberLatency() const { return subLatency_; }
  const Histogram& RoundTrip() const { return roundTrip_; }
  const Histogram& BroadcastArrivals() const { return broadcast_; }
  void TimeBroadcasts(bool on) { timeBroadcasts_ = on; }

  void OnOpen(Conn& conn) override {
    --connecting_;
    ++opened_;
    lastOpen_ = conn.openNs;
    conns_[conn.id] = &conn;
    ConnectMore();
  }

  void OnClosed(Conn& conn, const std::string& why) override {
    if (conn.openNs == 0) --connecting_;
    ++closed_;
    report_.Problem("connection " + std::to_string(conn.id) + " (" +
                    (static_cast<int>(conn.id) < bidders_ ? "bidder" : "subscriber") + "): " + why);
  }

  void OnPong(Conn& conn) override {
    if (pinging_) {
      ++pongs_;
    } else {
      report_.Problem("connection " + std::to_string(conn.id) + ": pong without a ping");
    }
  }

  void OnText(Conn& conn, std::string_view text, std::int64_t nowNs) override {
    int i = static_cast<int>(conn.id);
    if (refusing_ && text.starts_with("error: ")) {
      if (text != kRefusal) return Bad(i, text);
      ++refusals_;
      ++checked_;
      return;
    }
    std::string_view rest = text;
    if (!Eat(rest, head_)) return Bad(i, text);
    if (Eat(rest, "sync\",\"user_id\":\"sync\",\"amount\":")) return OnSync(i, rest, text, nowNs);
    std::int64_t b = 0, whole = 0, ts = 0;
    if (!EatNumber(rest, b) || b >= bidders_) return Bad(i, text);
    auto ub = static_cast<std::size_t>(b);
    if (!Eat(rest, mid_[ub]) || !EatNumber(rest, whole) || !Eat(rest, ".5,\"timestamp\":") ||
        !EatNumber(rest, ts) || rest != "},\"type\":\"BID_UPDATE\"}") {
      return Bad(i, text);
    }
    std::int64_t seq = whole - 1000;
    std::uint32_t& expect = next_[Slot(i, static_cast<int>(b))];
    if (seq < static_cast<std::int64_t>(expect) || seq > sent_[ub]) {
      report_.Problem("connection " + std::to_string(i) + ": auction " + std::to_string(b) +
                      ": bid #" + std::to_string(seq) + " again or never sent (expected #" +
                      std::to_string(expect) + ")");
      return;
    }
    if (seq > static_cast<std::int64_t>(expect)) {
      lost_ += seq - expect;
      report_.Problem("connection " + std::to_string(i) + ": auction " + std::to_string(b) +
                      ": expected bid #" + std::to_string(expect) + ", got #" +
                      std::to_string(seq) + " (lost or out of order)");
    }
    std::int64_t sentAt = sendNs_[ub][static_cast<std::size_t>(seq)];
    CheckTime(i, ts, sentAt, nowNs);
    expect = static_cast<std::uint32_t>(seq + 1);
    ++delivered_;
    ++checked_;
    lastDelivery_ = nowNs;
    if (i == b) {
      roundTrip_.Record(nowNs - sentAt);
      confirmed_[ub] = seq;
      if (running_ && pace_ == Pace::kClosedLoop) MaybeBid(i);
    } else if (i >= bidders_) {
      subLatency_.Record(nowNs - sentAt);
    }
    if (!parked_.empty() && Owed() < kOwedPerConn * n_ / 2) Resume();
  }

 private:
  std::size_t Slot(int conn, int bidder) const {
    return static_cast<std::size_t>(conn) * static_cast<std::size_t>(bidders_) +
           static_cast<std::size_t>(bidder);
  }

  std::int64_t Owed() const { return totalSent_ * n_ - delivered_ - lost_; }

  void ConnectMore() {
    std::int64_t allowed = std::numeric_limits<std::int64_t>::max();
    if (options_.connectRate > 0) {
      allowed = 1 + static_cast<std::int64_t>(static_cast<double>(NowNs() - openStart_) / 1e9 *
                                              options_.connectRate);
    }
    while (connecting_ < options_.connectWindow && nextId_ < n_ && nextId_ < allowed &&
           closed_ == 0) {
      std::string why;
      std::size_t target = nextId_ < bidders_
                               ? 0
                               : static_cast<std::size_t>(nextId_ - bidders_) % loop_.TargetCount();
      Conn* c = loop_.Connect(static_cast<std::uint32_t>(nextId_), why, target);
      if (c == nullptr) {
        ++closed_;
        report_.Problem("cannot open connection " + std::to_string(nextId_) + ": " + why);
        return;
      }
      ++nextId_;
      ++connecting_;
    }
  }

  void Bad(int conn, std::string_view text) {
    report_.Problem("connection " + std::to_string(conn) + ": unexpected message " + Shown(text));
  }

  // The timestamp must be an integer between the bid's sending and the update's arrival,
  // give or take a second for the truncation to whole seconds.
  void CheckTime(int conn, std::int64_t ts, std::int64_t sentNs, std::int64_t nowNs) {
    auto wallAt = [this](std::int64_t mono) {
      return static_cast<std::int64_t>(
          std::floor(wall0_ + static_cast<double>(mono - mono0_) / 1e9));
    };
    if (ts < wallAt(sentNs) - 1 || ts > wallAt(nowNs) + 1) {
      report_.Problem("connection " + std::to_string(conn) + ": timestamp " + std::to_string(ts) +
                      " is not the time of the bid (" + std::to_string(wallAt(sentNs)) + ")");
    }
  }

  void OnSync(int i, std::string_view rest, std::string_view text, std::int64_t nowNs) {
    std::int64_t whole = 0, ts = 0;
    if (!EatNumber(rest, whole) || !Eat(rest, ",\"timestamp\":") || !EatNumber(rest, ts) ||
        rest != "},\"type\":\"BID_UPDATE\"}") {
      return Bad(i, text);
    }
    std::int64_t k = whole - 1000;
    std::uint32_t& seen = syncSeen_[static_cast<std::size_t>(i)];
    if (k < 1 || k > syncSent_ || k <= seen) {
      report_.Problem("connection " + std::to_string(i) + ": broadcast #" + std::to_string(k) +
                      " again or never sent");
      return;
    }
    // Before the barrier is through, a connection may not be registered for the first ones.
    if (seen != 0 && k != seen + 1) {
      lost_ += k - seen - 1;
      report_.Problem("connection " + std::to_string(i) + ": broadcast #" +
                      std::to_string(seen + 1) + " lost");
    } else if (seen == 0 && !barrier_) {
      report_.Problem("connection " + std::to_string(i) + ": missed the first broadcasts");
    }
    std::int64_t sentAt = syncSendNs_[static_cast<std::size_t>(k)];
    CheckTime(i, ts, sentAt, nowNs);
    seen = static_cast<std::uint32_t>(k);
    lastSyncArrival_ = NowNs();
    ++checked_;
    if (k == syncSent_) {
      ++syncAtLatest_;
      syncLastNs_ = std::max(syncLastNs_, nowNs - sentAt);
      if (timeBroadcasts_) broadcast_.Record(nowNs - sentAt);
    }
  }

  void SendSync() {
    ++syncSent_;
    syncAtLatest_ = 0;
    syncLastNs_ = 0;
    std::string bid = "{\"auction_id\":\"" + tag_ + "-sync\",\"user_id\":\"sync\",\"amount\":" +
                      std::to_string(1000 + syncSent_) + "}";
    syncSendNs_.push_back(NowNs());
    loop_.SendText(*conns_[0], bid);
  }

  void MaybeBid(int b) {
    auto ub = static_cast<std::size_t>(b);
    if (!running_ || totalSent_ >= maxBids_ || confirmed_[ub] != sent_[ub]) return;
    if (Owed() >= kOwedPerConn * n_) {
      parked_.push_back(b);
      ++parkings_;
      return;
    }
    SendBid(b);
  }

  void Resume() {
    std::vector<int> waiting;
    waiting.swap(parked_);
    for (int b : waiting) MaybeBid(b);
  }

  void SendBid(int b) {
    auto ub = static_cast<std::size_t>(b);
    std::int64_t seq = ++sent_[ub];
    ++totalSent_;
    char bid[128];
    int size = std::snprintf(bid, sizeof bid,
                             "{\"auction_id\":\"%s-%d\",\"user_id\":\"u%d\",\"amount\":%lld.5}",
                             tag_.c_str(), b, b, static_cast<long long>(1000 + seq));
    sendNs_[ub].push_back(NowNs());
    loop_.SendText(*conns_[ub], std::string_view(bid, static_cast<std::size_t>(size)));
  }

  const Options& options_;
  Report& report_;
  Loop loop_;
  int bidders_;
  int n_;
  std::string tag_, head_;
  std::vector<std::string> mid_;
  std::vector<Conn*> conns_;
  double wall0_;
  std::int64_t mono0_;

  // Opening.
  int nextId_ = 0, connecting_ = 0, opened_ = 0;
  std::int64_t closed_ = 0;
  std::int64_t openStart_ = 0, lastOpen_ = 0;

  // Per connection and auction: the next bid number it must receive.
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> syncSeen_;
  std::int64_t syncSent_ = 0, syncAtLatest_ = 0, syncLastNs_ = 0, lastSyncArrival_ = 0;
  std::vector<std::int64_t> syncSendNs_;
  bool barrier_ = false, timeBroadcasts_ = false;

  // One ping and one refused bid from each.
  static constexpr std::string_view kRefusedAmount = "1.25";
  static constexpr std::string_view kRefusal =
      "error: bid amount 1.25 must be higher than current price 1000.00";
  bool pinging_ = false, refusing_ = false;
  std::int64_t pongs_ = 0, refusals_ = 0;

  // Bidding.
  Pace pace_ = Pace::kClosedLoop;
  bool running_ = false;
  std::int64_t maxBids_ = 0, totalSent_ = 0, delivered_ = 0, checked_ = 0, lost_ = 0;
  std::int64_t parkings_ = 0;
  std::uint64_t rotor_ = 0;
  std::vector<std::int64_t> sent_, confirmed_;
  std::vector<std::vector<std::int64_t>> sendNs_;
  std::vector<int> parked_;
  std::int64_t phaseStart_ = 0, lastDelivery_ = 0;

  Histogram subLatency_, roundTrip_, broadcast_;
};

int Or(int value, int fallback) {
  return value < 0 ? fallback : value;
}
double Or(double value, double fallback) {
  return value < 0 ? fallback : value;
}
std::int64_t Or(std::int64_t value, std::int64_t fallback) {
  return value < 0 ? fallback : value;
}

void RunFanout(const Options& o, const std::vector<Target>& t, Report& r, bool fixed) {
  int subscribers = Or(o.subscribers, 1000), bidders = Or(o.bidders, 10);
  double seconds = Or(o.seconds, fixed ? 10.0 : 5.0);
  std::int64_t maxBids = Or(
      o.maxBids, fixed ? static_cast<std::int64_t>(o.rate * seconds) + 1 : std::int64_t{2000000});
  r.Integer("subscribers", "", subscribers);
  r.Integer("bidders", "", bidders);
  r.Line("subscribers, bidders", std::to_string(subscribers) + ", " + std::to_string(bidders));
  if (fixed) r.Number("offered_bids_per_s", "offered bids/s", o.rate, 1);
  Crowd crowd(o, t, subscribers, bidders, r);
  if (!crowd.Open(120) || !crowd.Barrier(30)) return crowd.PutChecks();
  Usage usage(o);
  crowd.Bid(fixed ? Crowd::Pace::kFixedRate : Crowd::Pace::kClosedLoop, seconds, maxBids, o.rate,
            15, usage);
  double window = crowd.PhaseSeconds();
  r.Number("seconds", "measured over", window, 2, " s");
  r.Number("accepted_bids_per_s", "accepted bids/s",
           static_cast<double>(crowd.Confirmed()) / window, 1);
  r.Number("updates_per_s", "updates delivered/s", static_cast<double>(crowd.Delivered()) / window,
           0);
  PutLatency(r, "latency", "bid-to-update latency", crowd.SubscriberLatency());
  usage.Put(r);
  if (crowd.Confirmed() > 0) {
    r.Number("server_cpu_us_per_bid", "server CPU per accepted bid",
             usage.ServerNs() / 1e3 / static_cast<double>(crowd.Confirmed()), 1, " us");
  }
  if (crowd.Delivered() > 0) {
    r.Number("server_cpu_us_per_update", "server CPU per delivered update",
             usage.ServerNs() / 1e3 / static_cast<double>(crowd.Delivered()), 2, " us");
  }
  usage.PutRedis(r, "redis_cpu_us_per_bid", "Redis CPU per accepted bid", crowd.Confirmed());
  if (!fixed) r.Integer("bidder_pauses", "bidder pauses (crowd behind)", crowd.Parked());
  crowd.PutChecks();
  WriteCdf(o.cdfOut, crowd.SubscriberLatency(), r);
}

void RunLatency(const Options& o, const std::vector<Target>& t, Report& r) {
  int subscribers = Or(o.subscribers, 100), bidders = Or(o.bidders, 1);
  double seconds = Or(o.seconds, 5.0);
  std::int64_t maxBids = Or(o.maxBids, std::int64_t{200000});
  r.Integer("subscribers", "", subscribers);
  r.Integer("bidders", "", bidders);
  r.Line("subscribers, bidders", std::to_string(subscribers) + ", " + std::to_string(bidders));
  Crowd crowd(o, t, subscribers, bidders, r);
  if (!crowd.Open(60) || !crowd.Barrier(30)) return crowd.PutChecks();
  Usage usage(o);
  crowd.Bid(Crowd::Pace::kClosedLoop, seconds, maxBids, 0, 15, usage);
  double window = crowd.PhaseSeconds();
  r.Number("seconds", "measured over", window, 2, " s");
  r.Number("round_trips_per_s", "round trips/s", static_cast<double>(crowd.Confirmed()) / window,
           1);
  PutLatency(r, "rtt", "round trip", crowd.RoundTrip());
  PutLatency(r, "latency", "bid-to-update at subscribers", crowd.SubscriberLatency());
  usage.Put(r);
  crowd.PutChecks();
  WriteCdf(o.cdfOut, crowd.RoundTrip(), r);
}

void RunConnections(const Options& o, const std::vector<Target>& t, Report& r) {
  std::int64_t count = o.connections;
  std::int64_t own = RaiseOwnOpenFilesLimit();
  std::int64_t serverLimit = o.serverPid > 0 ? OpenFilesLimit(o.serverPid) : -1;
  if (count <= 0) {
    // Each side needs a descriptor per connection and a few of its own.
    count = own - 64;
    if (serverLimit > 0) count = std::min(count, serverLimit - 64);
    r.Line("open-files limits", "generator " + std::to_string(own) + ", server " +
                                    (serverLimit > 0 ? std::to_string(serverLimit) : "n/a"));
  }
  if (count + 16 > own) {
    r.Problem("asked for " + std::to_string(count) + " connections; the open-files limit is " +
              std::to_string(own));
    return;
  }
  r.Integer("connections", "connections", count);
  {
    // One connection opened and dropped first, so that what a server sets up once (code run
    // for the first time, pools) does not count as memory per connection.
    Report scratch("warm-up", "");
    Crowd warmUp(o, t, 0, 1, scratch);
    if (!warmUp.Open(30)) {
      r.Problem("the warm-up connection did not open");
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::int64_t before = o.serverPid > 0 ? ResidentBytes(o.serverPid) : -1;
  Crowd crowd(o, t, static_cast<int>(count - 1), 1, r);
  if (!crowd.Open(300)) return crowd.PutChecks();
  r.Number("handshakes_per_s", "handshakes/s", static_cast<double>(count) / crowd.OpenSeconds(), 0);
  // The states a connection lives in, each measured once every connection is in it: just
  // upgraded; after one ping of its own, answered; after one refused bid, answered; after one
  // broadcast has passed through it (the barrier). Memory freed is rarely given back, so
  // each figure also holds what the states before it left behind.
  auto rss = [&] { return o.serverPid > 0 ? ResidentBytes(o.serverPid) : -1; };
  crowd.Settle(1.0);
  std::int64_t idle = rss();
  if (!crowd.PingEach(60)) return crowd.PutChecks();
  crowd.Settle(0.5);
  std::int64_t pinged = rss();
  if (!crowd.RefuseEach(60)) return crowd.PutChecks();
  crowd.Settle(0.5);
  std::int64_t refused = rss();
  if (!crowd.Barrier(60)) return crowd.PutChecks();
  crowd.Settle(0.5);
  std::int64_t after = rss();
  auto perConnKib = [&](std::int64_t bytes) {
    return static_cast<double>(bytes - before) / static_cast<double>(count) / 1024.0;
  };
  auto mib = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
  if (before > 0 && idle > 0 && pinged > 0 && refused > 0 && after > 0) {
    r.Number("rss_before_mib", "", mib(before), 1);
    r.Number("rss_idle_mib", "", mib(idle), 1);
    r.Number("rss_after_ping_mib", "", mib(pinged), 1);
    r.Number("rss_after_refusal_mib", "", mib(refused), 1);
    r.Number("rss_after_mib", "", mib(after), 1);
    r.Line("server resident memory", Fixed(mib(before), 1) + " MiB -> " + Fixed(mib(idle), 1) +
                                         " idle -> " + Fixed(mib(pinged), 1) + " after a ping -> " +
                                         Fixed(mib(refused), 1) + " after a refused bid -> " +
                                         Fixed(mib(after), 1) + " after a broadcast");
    r.Number("rss_per_conn_kib", "resident memory per idle connection", perConnKib(idle), 2,
             " KiB");
    r.Number("rss_per_conn_after_ping_kib", "... after one ping, answered", perConnKib(pinged), 2,
             " KiB");
    r.Number("rss_per_conn_after_refusal_kib", "... after one refused bid, answered",
             perConnKib(refused), 2, " KiB");
    r.Number("rss_per_conn_after_broadcast_kib", "... after one broadcast", perConnKib(after), 2,
             " KiB");
  } else {
    r.Missing("rss_per_conn_kib", "resident memory per idle connection");
  }
  Usage usage(o);
  usage.Start();
  crowd.TimeBroadcasts(true);
  std::vector<double> times;
  for (int i = 0; i < o.broadcasts; ++i) {
    std::int64_t all = crowd.Broadcast(30);
    if (all < 0) break;
    times.push_back(Ms(static_cast<std::uint64_t>(all)));
  }
  usage.Stop();
  if (!times.empty()) {
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    r.Number("broadcast_all_ms", "one broadcast reaches all (median)", median, 3, " ms");
    r.Number("broadcast_all_max_ms", "", sorted.back(), 3);
    std::string each;
    for (double v : times) each += (each.empty() ? "" : ", ") + Fixed(v, 2);
    r.Line("each of " + std::to_string(times.size()) + " broadcasts", each + " ms");
    PutLatency(r, "arrival", "arrival", crowd.BroadcastArrivals());
  }
  r.Integer("held", "connections held at the end", static_cast<std::int64_t>(crowd.Open()));
  if (static_cast<std::int64_t>(crowd.Open()) != count) {
    r.Problem("only " + std::to_string(crowd.Open()) + " of " + std::to_string(count) +
              " connections were still open");
  }
  crowd.PutChecks();
}

// Bidders whose every bid is refused; a few quiet clients that must hear none of it.
class Rejects final : public Handler {
 public:
  Rejects(const Options& options, const std::vector<Target>& targets, int bidders, int quiet,
          Report& report)
      : options_(options),
        report_(report),
        loop_(targets, *this),
        bidders_(bidders),
        n_(bidders + quiet),
        tag_(RunTag()),
        sent_(static_cast<std::size_t>(bidders), 0),
        answered_(static_cast<std::size_t>(bidders), 0),
        sendNs_(static_cast<std::size_t>(bidders)),
        conns_(static_cast<std::size_t>(bidders + quiet), nullptr) {}

  bool Open(double timeoutS) {
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutS * 1e9);
    for (int i = 0; i < n_; ++i) {
      std::string why;
      std::size_t target =
          i < bidders_ ? 0 : static_cast<std::size_t>(i - bidders_) % loop_.TargetCount();
      if (loop_.Connect(static_cast<std::uint32_t>(i), why, target) == nullptr) {
        report_.Problem("cannot open connection " + std::to_string(i) + ": " + why);
        return false;
      }
    }
    if (!loop_.RunUntil(deadline, [this] { return opened_ == n_ || closed_ > 0; })) {
      report_.Problem("connections did not open within " + Fixed(timeoutS, 0) + " s");
    }
    return opened_ == n_ && closed_ == 0;
  }

  void Run(double seconds, std::int64_t maxBids, Usage& usage) {
    maxBids_ = maxBids;
    running_ = true;
    usage.Start();
    start_ = NowNs();
    last_ = start_;
    for (int b = 0; b < bidders_; ++b) {
      for (int w = 0; w < options_.window; ++w) SendBid(b);
    }
    loop_.RunUntil(start_ + static_cast<std::int64_t>(seconds * 1e9),
                   [this] { return closed_ > 0 || total_ >= maxBids_; });
    running_ = false;
    if (!loop_.RunUntil(NowNs() + 10000000000, [this] { return replies_ == total_ || closed_; })) {
      report_.Problem(std::to_string(total_ - replies_) + " replies never arrived");
    }
    // Anything a quiet client would wrongly get has had time to come.
    std::int64_t end = NowNs();
    loop_.RunUntil(end + 200000000, [this] { return closed_ > 0; });
    usage.Stop();
  }

  void OnOpen(Conn& conn) override {
    ++opened_;
    conns_[conn.id] = &conn;
  }

  void OnClosed(Conn& conn, const std::string& why) override {
    ++closed_;
    report_.Problem("connection " + std::to_string(conn.id) + ": " + why);
  }

  void OnText(Conn& conn, std::string_view text, std::int64_t nowNs) override {
    int i = static_cast<int>(conn.id);
    if (i >= bidders_) {
      report_.Problem("a quiet client received " + Shown(text));
      return;
    }
    auto ub = static_cast<std::size_t>(i);
    std::int64_t seq = answered_[ub] + 1;
    if (seq > sent_[ub]) {
      report_.Problem("bidder " + std::to_string(i) + ": reply without a bid " + Shown(text));
      return;
    }
    char expected[128];
    int size = std::snprintf(expected, sizeof expected,
                             "error: bid amount %lld.25 must be higher than current price 1000.00",
                             static_cast<long long>(Amount(seq)));
    if (text != std::string_view(expected, static_cast<std::size_t>(size))) {
      report_.Problem("bidder " + std::to_string(i) + ": bid #" + std::to_string(seq) + ": got " +
                      Shown(text) + ", expected " + Shown(expected));
    } else {
      ++checked_;
    }
    answered_[ub] = seq;
    ++replies_;
    last_ = nowNs;
    latency_.Record(nowNs - sendNs_[ub][static_cast<std::size_t>(seq - 1)]);
    if (running_ && total_ < maxBids_) SendBid(i);
  }

  double Seconds() const { return static_cast<double>(last_ - start_) / 1e9; }
  std::int64_t Replies() const { return replies_; }
  std::int64_t Checked() const { return checked_; }
  std::int64_t Closed() const { return closed_; }
  const Histogram& Latency() const { return latency_; }

 private:
  static std::int64_t Amount(std::int64_t seq) { return 100 + seq % 800; }

  void SendBid(int b) {
    auto ub = static_cast<std::size_t>(b);
    std::int64_t seq = ++sent_[ub];
    ++total_;
    char bid[128];
    int size = std::snprintf(bid, sizeof bid,
                             "{\"auction_id\":\"%s-r%d\",\"user_id\":\"u%d\",\"amount\":%lld.25}",
                             tag_.c_str(), b, b, static_cast<long long>(Amount(seq)));
    sendNs_[ub].push_back(NowNs());
    loop_.SendText(*conns_[ub], std::string_view(bid, static_cast<std::size_t>(size)));
  }

  const Options& options_;
  Report& report_;
  Loop loop_;
  int bidders_, n_;
  std::string tag_;
  std::vector<std::int64_t> sent_, answered_;
  std::vector<std::vector<std::int64_t>> sendNs_;
  std::vector<Conn*> conns_;
  int opened_ = 0;
  std::int64_t closed_ = 0, total_ = 0, replies_ = 0, checked_ = 0, maxBids_ = 0;
  std::int64_t start_ = 0, last_ = 0;
  bool running_ = false;
  Histogram latency_;
};

void RunRejects(const Options& o, const std::vector<Target>& t, Report& r) {
  int bidders = Or(o.bidders, 10), quiet = Or(o.subscribers, 10);
  double seconds = Or(o.seconds, 5.0);
  std::int64_t maxBids = Or(o.maxBids, std::int64_t{3000000});
  r.Integer("bidders", "", bidders);
  r.Integer("subscribers", "", quiet);
  r.Integer("window", "", o.window);
  r.Line("bidders, in flight each, quiet",
         std::to_string(bidders) + ", " + std::to_string(o.window) + ", " + std::to_string(quiet));
  Rejects rejects(o, t, bidders, quiet, r);
  if (!rejects.Open(30)) return;
  Usage usage(o);
  rejects.Run(seconds, maxBids, usage);
  r.Number("seconds", "measured over", rejects.Seconds(), 2, " s");
  r.Number("replies_per_s", "replies/s", static_cast<double>(rejects.Replies()) / rejects.Seconds(),
           0);
  PutLatency(r, "latency", "reply latency", rejects.Latency());
  usage.Put(r);
  if (rejects.Replies() > 0) {
    r.Number("server_cpu_us_per_reply", "server CPU per reply",
             usage.ServerNs() / 1e3 / static_cast<double>(rejects.Replies()), 2, " us");
  }
  usage.PutRedis(r, "redis_cpu_us_per_reply", "Redis CPU per reply", rejects.Replies());
  r.Integer("updates_checked", "", rejects.Checked());
  r.Integer("dropped", "", rejects.Closed());
  r.Line("checked", std::to_string(rejects.Checked()) + " replies byte for byte, " +
                        std::to_string(rejects.Closed()) + " connections dropped");
}

}  // namespace

void RunScenario(const Options& options, const std::vector<Target>& target, Report& report) {
  if (options.scenario == "fanout") {
    RunFanout(options, target, report, false);
  } else if (options.scenario == "fanout-fixed") {
    RunFanout(options, target, report, true);
  } else if (options.scenario == "latency") {
    RunLatency(options, target, report);
  } else if (options.scenario == "connections") {
    RunConnections(options, target, report);
  } else if (options.scenario == "rejects") {
    RunRejects(options, target, report);
  } else {
    report.Problem("unknown scenario " + options.scenario);
  }
}

}  // namespace loadgen
