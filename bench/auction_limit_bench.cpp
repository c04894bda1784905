// A bid that opens a new auction when every slot is taken: the auction that ended first is
// removed to make room. The cost per bid should grow with the logarithm of the auctions
// kept, not with their number.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "internal/engine/engine.h"
#include "platform/log.h"

namespace {

namespace asio = boost::asio;

void RunBid(asio::io_context& io, velmora::engine::Velmora& engine, std::string payload) {
  asio::co_spawn(
      io,
      [&engine, payload = std::move(payload)]() -> asio::awaitable<void> {
        benchmark::DoNotOptimize(co_await engine.ProcessBid(payload));
      },
      asio::detached);
  io.poll();
  io.restart();
}

std::string OpeningBid(std::size_t n) {
  // Refused (below the opening price), so no update waits for the hub; it still opens.
  std::string payload = R"({"auction_id":"lot-)";
  payload += std::to_string(n);
  payload += R"(","amount":1})";
  return payload;
}

void BM_OpenAtTheLimitReplacingTheOldestEnded(benchmark::State& state) {
  platform::log::SetOutput([](std::string_view) {});
  const auto kept = static_cast<std::size_t>(state.range(0));
  std::int64_t now = 1700000000;
  asio::io_context io;
  velmora::engine::Options options;
  options.maxAuctions = kept;
  options.clock = [&now] { return now; };
  velmora::metrics::ServiceMetrics metrics;
  auto engine = velmora::engine::NewVelmora(velmora::hub::NewHub(metrics),
                                            velmora::repository::NewMemoryRepository(), options);
  std::size_t next = 0;
  for (; next < kept; ++next) {
    RunBid(io, *engine, OpeningBid(next));
    ++now;  // distinct end times, as a service that runs for months has
  }
  for (auto _ : state) {
    // Past every end so far: all kept auctions have ended, and the oldest makes room.
    now += velmora::engine::auctionLifetime + 1;
    RunBid(io, *engine, OpeningBid(next++));
  }
  platform::log::SetOutput(nullptr);
}
// A fixed count: the engine is filled once per run, not once per trial of the iteration count.
BENCHMARK(BM_OpenAtTheLimitReplacingTheOldestEnded)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(200000);

}  // namespace
