// Reading client frames: parsing a header, and unmasking a payload eight bytes at a time
// against the byte-at-a-time loop the connection used before (kept here as the baseline).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/websocket/frame_parser.h"

namespace {

namespace ws = platform::websocket;

constexpr std::array<std::uint8_t, 4> kMask = {0x37, 0xFA, 0x21, 0x3D};

void UnmaskByteByByte(std::span<char> payload, std::array<std::uint8_t, 4> mask,
                      std::uint64_t offset) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] ^= static_cast<char>(mask[(offset + i) % 4]);
  }
}

// Payloads of the given size; the offset of 3 is where a payload split across reads resumes.
template <void (*Unmask)(std::span<char>, std::array<std::uint8_t, 4>, std::uint64_t)>
void BM_Unmask(benchmark::State& state) {
  std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    Unmask(payload, kMask, 3);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unmask<ws::Unmask>)->Name("BM_Unmask")->Arg(64)->Arg(512)->Arg(16 << 10);
BENCHMARK(BM_Unmask<UnmaskByteByByte>)
    ->Name("BM_UnmaskByteByByte")
    ->Arg(64)
    ->Arg(512)
    ->Arg(16 << 10);

// A bid-sized text frame's header: 7-bit length and mask key.
void BM_ParseFrameHeader(benchmark::State& state) {
  const std::string head = "\x81\xDA\x37\xFA\x21\x3D";
  ws::FrameParser parser;
  parser.SetReadLimit(512);
  for (auto _ : state) {
    ws::FrameParse parse = parser.Parse(head);
    benchmark::DoNotOptimize(parse);
  }
}
BENCHMARK(BM_ParseFrameHeader);

}  // namespace
