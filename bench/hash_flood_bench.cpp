// Hash flooding: auction ids made to collide under the standard library's string hash cost
// that hash a walk down one chain per lookup; under the keyed hash they cost what ordinary
// ids cost.
//
// The colliding ids collide on the whole 64-bit value of libstdc++'s std::hash, so they
// share a bucket whatever the bucket count. That hash (MurmurHash64A with a fixed seed) takes
// 16 bytes as two 8-byte blocks, each mixed in as h = (h ^ m(block)) * kMul with m
// invertible: for any first block, the second block that brings the state to a chosen value
// can be solved for. Ids are kept whose solved block is printable ASCII without quote or
// backslash, so that each could be sent as a plain JSON string; every id is checked against
// std::hash itself before the benchmark runs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/repository/memory.h"
#include "platform/keyed_hash.h"

namespace {

using velmora::repository::AuctionState;

constexpr std::size_t kIds = 4096;
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

std::uint64_t ShiftMix(std::uint64_t v) {
  return v ^ (v >> 47);
}

// The inverse of an odd number modulo 2^64 (Newton's iteration).
std::uint64_t Inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

std::uint64_t Block(const char* bytes) {
  std::uint64_t block;
  std::memcpy(&block, bytes, 8);
  return block;
}

std::uint64_t MixBlock(std::uint64_t state, std::uint64_t block) {
  return (state ^ (ShiftMix(block * kMul) * kMul)) * kMul;
}

bool Printable(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// "id" and six base-62 digits of `n`: a first block that never repeats.
std::string FirstBlock(std::uint64_t n) {
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string block = "id";
  for (int i = 0; i < 6; ++i, n /= 62) block += kDigits[n % 62];
  return block;
}

// `count` 16-byte ids of one std::hash value; empty if this library's hash is another.
std::vector<std::string> CollidingIds(std::size_t count) {
  const std::uint64_t inverse = Inverse(kMul);
  const std::uint64_t start = kSeed ^ (16 * kMul);
  const std::string anchor = "idANCHOR" + std::string("-target-");
  const std::uint64_t target =
      MixBlock(MixBlock(start, Block(anchor.data())), Block(anchor.data() + 8));
  std::vector<std::string> ids;
  for (std::uint64_t n = 0; ids.size() < count; ++n) {
    const std::string first = FirstBlock(n);
    const std::uint64_t mixed = MixBlock(start, Block(first.data())) ^ (target * inverse);
    const std::uint64_t second = ShiftMix(mixed * inverse) * inverse;
    if (!Printable(second)) continue;
    std::string id = first;
    id.append(reinterpret_cast<const char*>(&second), 8);
    ids.push_back(std::move(id));
  }
  const std::size_t shared = std::hash<std::string>{}(anchor);
  for (const std::string& id : ids) {
    if (std::hash<std::string>{}(id) != shared) return {};
  }
  return ids;
}

// Ids as a client would pick them, of the same length.
std::vector<std::string> OrdinaryIds(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(i);
    ids.push_back("auction-" + std::string(8 - digits.size(), '0') + digits);
  }
  return ids;
}

const std::vector<std::string>& Ids(bool colliding) {
  static const std::vector<std::string> collidingIds = CollidingIds(kIds);
  static const std::vector<std::string> ordinaryIds = OrdinaryIds(kIds);
  return colliding ? collidingIds : ordinaryIds;
}

// What the processor does with the ids of a flood of bids: each new id is looked up and
// opened, then each is looked up again for a later bid.
template <class Hash>
void BM_OpenAuctions(benchmark::State& state) {
  const std::vector<std::string>& ids = Ids(state.range(0) != 0);
  if (ids.empty()) {
    state.SkipWithError("no colliding ids: std::hash is not the one this benchmark inverts");
    return;
  }
  for (auto _ : state) {
    std::unordered_map<std::string, AuctionState, Hash> auctions;
    for (const std::string& id : ids) {
      if (auctions.find(id) == auctions.end())
        auctions.emplace(id, AuctionState{1000, "", 0, true});
    }
    for (const std::string& id : ids) benchmark::DoNotOptimize(auctions.find(id));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
  state.SetLabel(state.range(0) != 0 ? "colliding ids" : "ordinary ids");
}
BENCHMARK_TEMPLATE(BM_OpenAuctions, std::hash<std::string>)
    ->ArgName("colliding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_OpenAuctions, platform::KeyedHash)
    ->ArgName("colliding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
