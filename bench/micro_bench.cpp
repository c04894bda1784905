// Costs on the bid path: decoding a bid, encoding its update, saving and reading a state
// (hash_flood_bench.cpp beside it: the auctions map under ids made to collide).

#include <benchmark/benchmark.h>

#include <string>

#include "internal/engine/messages.h"
#include "internal/repository/memory.h"

namespace {

using velmora::engine::Bid;
using velmora::repository::AuctionState;

// Its length sets the bytes-per-second figure that BM_DecodeBid reports.
constexpr std::string_view kTypicalBid =
    R"({"auction_id":"auction-42","user_id":"user-1337","amount":1250.5,"timestamp":1700000000})";

void BM_DecodeBid(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = velmora::engine::DecodeBid(kTypicalBid);
    benchmark::DoNotOptimize(decoded);
  }
  // Counts the whole message once per iteration, so the result reads as decode throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTypicalBid.size()));
}
BENCHMARK(BM_DecodeBid);

void BM_DecodeBidWithEscapesAndFoldedKeys(benchmark::State& state) {
  const std::string_view message =
      R"({"AUCTION_ID":"auction\u002d42","User_Id":"caf\u00e9 \ud83d\ude00","amount":1250.5})";
  for (auto _ : state) {
    auto decoded = velmora::engine::DecodeBid(message);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeBidWithEscapesAndFoldedKeys);

void BM_EncodeUpdate(benchmark::State& state) {
  const Bid bid{"auction-42", "user-1337", 1250.5, 1700000000};
  for (auto _ : state) {
    std::string text = velmora::engine::EncodeUpdate(bid);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeUpdate);

void BM_RejectTooLow(benchmark::State& state) {
  for (auto _ : state) {
    // Times only building the error for a bid of 900 against a standing 1000.
    auto error = velmora::engine::BidTooLow(900, 1000);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_RejectTooLow);

// One id serves every iteration, so this times repeated saves and reads of a single key, not a
// growing map.
void BM_StoreSaveAndGet(benchmark::State& state) {
  auto repo = velmora::repository::NewMemoryRepository();
  const auto ctx = platform::Context::Background();
  const AuctionState auction{1250.5, "user-1337", 1700003600, true};
  for (auto _ : state) {
    auto error = repo->SaveAuctionState(ctx, "auction-42", auction);
    auto got = repo->GetAuctionState(ctx, "auction-42");
    // Keeps both results observed so the calls are not removed as unused.
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StoreSaveAndGet);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
