#pragma once

// The load scenarios. Each is bounded in time and in count, checks every message it
// receives byte for byte, and reports into a Report.

#include <sys/types.h>

#include <cstdint>
#include <string>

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
  int window = 4;          // rejects: bids in flight per bidder
  int connectWindow = 64;  // handshakes in flight at once
  double connectRate = 0;  // connections opened per second at most; 0: no cap
  int broadcasts = 5;      // connections: broadcasts timed after all are open
  pid_t serverPid = 0;
  std::string cdfOut;  // file for the latency distribution
};

// Runs `options.scenario` against `target`; the report says whether it passed.
void RunScenario(const Options& options, const Target& target, Report& report);

}  // namespace loadgen
