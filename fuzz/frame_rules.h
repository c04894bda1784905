#pragma once

// The framing rules for a client frame's first two bytes, restated from their definition for
// the WebSocket fuzz targets to judge the code by.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fuzz {

// The violations in a client frame's first two bytes, in the order they are reported,
// joined with ", "; empty when there are none.
inline std::string FirstBytesViolations(std::uint8_t b0, std::uint8_t b1, bool inMessage) {
  std::vector<std::string> found;
  const int opcode = b0 & 0x0F;
  if (b0 & 0x40) found.push_back("RSV1 set");
  if (b0 & 0x20) found.push_back("RSV2 set");
  if (b0 & 0x10) found.push_back("RSV3 set");
  if (opcode == 0 && !inMessage) found.push_back("continuation after FIN");
  if ((opcode == 1 || opcode == 2) && inMessage) found.push_back("data before FIN");
  if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
    found.push_back("bad opcode " + std::to_string(opcode));
  }
  if (opcode >= 8 && opcode <= 10) {
    if ((b1 & 0x7F) > 125) found.push_back("len > 125 for control");
    if (!(b0 & 0x80)) found.push_back("FIN not set on control");
  }
  if (!(b1 & 0x80)) found.push_back("bad MASK");
  std::string joined;
  for (const auto& reason : found) joined += (joined.empty() ? "" : ", ") + reason;
  return joined;
}

}  // namespace velmora::fuzz
