#pragma once

// The load scenarios. Each is bounded in time and in count, checks every message it
// receives byte for byte, and reports into a Report.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/loadgen/client.h"
#include "bench/loadgen/report.h"

namespace loadgen {

struct Options {
  std::string url = "ws://127.0.0.1:8080/ws";
  std::string label = "server";
  std::string scenario;
  // Negative: the scenario's own default.
  int subscribers = -1;
  int bidders = -1;
  double seconds = -1;
  double rate = 40;                  // fanout-fixed: bids per second offered, all bidders together
  std::int64_t connections = 10000;  // connections: how many; 0 means as many as allowed
  std::int64_t maxBids = -1;
  int window = 4;                 // rejects: bids in flight per bidder
  int connectWindow = 64;         // handshakes in flight at once
  double connectRate = 0;         // connections opened per second at most; 0: no cap
  int broadcasts = 5;             // connections: broadcasts timed after all are open
  pid_t serverPid = 0;            // the first server: its memory and open-files limit
  std::vector<pid_t> serverPids;  // every server process: their CPU is summed
  pid_t redisPid = 0;             // a store behind the servers: its CPU is reported apart
  std::string cdfOut;             // file for the latency distribution
};

// Runs `options.scenario` against `targets`; the report says whether it passed. Bidders
// talk to the first target; subscribers and quiet clients are spread over all of them.
void RunScenario(const Options& options, const std::vector<Target>& targets, Report& report);

}  // namespace loadgen
