// Load generator for the auction WebSocket service: one thread, one epoll loop, its own
// WebSocket client. Prints a table and one JSON line per scenario; exits 1 when a check
// failed.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/loadgen/client.h"
#include "bench/loadgen/proc.h"
#include "bench/loadgen/report.h"
#include "bench/loadgen/scenarios.h"

namespace {

constexpr char kUsage[] = R"(usage: velmora-loadgen [options]
  --url ws://127.0.0.1:8080/ws   server to load (loopback unless --allow-remote); given more
                                 than once: bidders on the first, subscribers spread over all
  --scenario NAME[,NAME...]      fanout, fanout-fixed, latency, connections, rejects, or all
  --label TEXT                   name of the server in the output
  --server-pid PID[,PID...]      the server's processes: their CPU (summed) and the first
                                 one's memory are read from /proc
  --redis-pid PID                a store behind the servers: its CPU per bid is reported
  --cpu N / --server-cpu M       pin the generator to core N and every server thread to core M
  --subscribers N --bidders N    crowd size (defaults per scenario: fanout 1000/10,
                                 latency 100/1, rejects 10 quiet clients/10 bidders)
  --seconds S                    length of the bidding phase (fanout 5, fanout-fixed 10, ...)
  --rate R                       fanout-fixed: bids per second offered (40)
  --max-bids N                   stop bidding after N bids in all
  --connections N|max            connections: how many to open (10000); max: the open-files limit
  --connect-window N             handshakes in flight at once (64)
  --connect-rate R               connections opened per second at most (no cap)
  --broadcasts N                 connections: broadcasts timed to all (5)
  --window N                     rejects: bids in flight per bidder (4)
  --cdf FILE                     write the latency distribution (fanout-fixed, fanout, latency)
)";

bool IsLoopback(const loadgen::Target& target) {
  return (ntohl(target.address.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
  loadgen::Options options;
  options.scenario = "all";
  int cpu = -1, serverCpu = -1;
  bool allowRemote = false;
  std::vector<std::string> urls;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return args[++i];
    };
    try {
      if (a == "--url")
        urls.push_back(value());
      else if (a == "--scenario")
        options.scenario = value();
      else if (a == "--label")
        options.label = value();
      else if (a == "--server-pid") {
        std::string list = value();
        for (std::size_t start = 0; start < list.size();) {
          std::size_t comma = std::min(list.find(',', start), list.size());
          options.serverPids.push_back(std::stoi(list.substr(start, comma - start)));
          start = comma + 1;
        }
        options.serverPid = options.serverPids.empty() ? 0 : options.serverPids.front();
      } else if (a == "--redis-pid")
        options.redisPid = std::stoi(value());
      else if (a == "--cpu")
        cpu = std::stoi(value());
      else if (a == "--server-cpu")
        serverCpu = std::stoi(value());
      else if (a == "--subscribers")
        options.subscribers = std::stoi(value());
      else if (a == "--bidders")
        options.bidders = std::stoi(value());
      else if (a == "--seconds")
        options.seconds = std::stod(value());
      else if (a == "--rate")
        options.rate = std::stod(value());
      else if (a == "--max-bids")
        options.maxBids = std::stoll(value());
      else if (a == "--connections") {
        std::string v = value();
        options.connections = v == "max" ? 0 : std::stoll(v);
      } else if (a == "--connect-window")
        options.connectWindow = std::stoi(value());
      else if (a == "--connect-rate")
        options.connectRate = std::stod(value());
      else if (a == "--broadcasts")
        options.broadcasts = std::stoi(value());
      else if (a == "--window")
        options.window = std::stoi(value());
      else if (a == "--cdf")
        options.cdfOut = value();
      else if (a == "--allow-remote")
        allowRemote = true;
      else if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value for %s\n", a.c_str());
      return 2;
    }
  }
  if (options.bidders == 0 || options.window < 1 || options.connectWindow < 1 ||
      options.rate <= 0 || options.broadcasts < 1) {
    std::fprintf(stderr, "bidders, window, connect-window, rate and broadcasts must be positive\n");
    return 2;
  }

  if (urls.empty()) urls.push_back(options.url);
  options.url.clear();
  std::vector<loadgen::Target> targets;
  std::string why;
  for (const std::string& url : urls) {
    loadgen::Target target;
    if (!loadgen::ParseUrl(url, target, why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 2;
    }
    if (!IsLoopback(target) && !allowRemote) {
      std::fprintf(stderr, "refusing a non-loopback target without --allow-remote\n");
      return 2;
    }
    targets.push_back(target);
    options.url += (options.url.empty() ? "" : " ") + url;
  }
  loadgen::RaiseOwnOpenFilesLimit();

  std::string pinning = "not pinned";
  if (cpu >= 0) {
    if (!loadgen::PinProcess(0, cpu, why)) {
      std::fprintf(stderr, "cannot pin the generator: %s\n", why.c_str());
      return 2;
    }
    pinning = "generator on core " + std::to_string(cpu);
  }
  if (serverCpu >= 0 && !options.serverPids.empty()) {
    for (pid_t pid : options.serverPids) {
      if (!loadgen::PinProcess(pid, serverCpu, why)) {
        std::fprintf(stderr, "cannot pin the server: %s\n", why.c_str());
        return 2;
      }
    }
    pinning += (options.serverPids.size() > 1 ? ", servers on core " : ", server on core ") +
               std::to_string(serverCpu);
  }
  if (cpu >= 0 && cpu == serverCpu) pinning += " (the same core: figures are not separable)";

  std::vector<std::string> scenarios;
  std::string list = options.scenario == "all" ? "fanout-fixed,fanout,latency,rejects,connections"
                                               : options.scenario;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) scenarios.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }

  bool ok = true;
  for (const std::string& scenario : scenarios) {
    loadgen::Options one = options;
    one.scenario = scenario;
    loadgen::Report report(scenario, options.label);
    report.Text("url", "", options.url);
    report.Text("pinning", "pinning", pinning);
    report.Integer("cpus", "", loadgen::OnlineCpus());
    loadgen::RunScenario(one, targets, report);
    report.Print(stdout);
    ok = ok && report.Ok();
  }
  return ok ? 0 : 1;
}
