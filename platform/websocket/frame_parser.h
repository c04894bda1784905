#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Reading a client's frame headers from bytes already received, free of any I/O: the
// connection fills its buffer, asks the parser, and acts on what it says.
namespace platform::websocket {

// A frame header as a client sent it.
struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  std::uint64_t length = 0;  // payload bytes
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // header bytes, mask key included
};

// What the front of the unread bytes holds.
struct FrameParse {
  enum class Kind {
    // Not yet enough bytes to decide: nothing is consumed, and nothing can be decided
    // before `needed` bytes (counted from the front) are there.
    kNeedMore,
    // `header`, which takes its first `header.size` bytes; its payload follows them.
    kHeader,
    // Violations in the first two bytes, `reasons` joined with ", ": answered with a
    // 1002 close frame carrying them.
    kProtocolViolation,
    // A 64-bit length with its top bit set: the read fails as over the limit, with no
    // close frame.
    kLengthTopBitSet,
    // The message's frames declare more payload bytes than the read limit allows, or more
    // than 64 bits count: answered with a 1009 close frame.
    kOverReadLimit,
  };
  Kind kind = Kind::kNeedMore;
  std::size_t needed = 0;
  FrameHeader header;
  std::string reasons;
};

// Parses the frame headers of one client connection in order. Between frames it keeps
// what the checks need: whether a fragmented message is in progress and the payload bytes
// its frames have declared so far. Each check is made as soon as its bytes are there, so a
// peer sees a violation answered at the same point however its bytes arrive: the first two
// bytes are judged alone, a 64-bit length as soon as it is complete, and the read limit
// only once the whole header is there. Control frames never count toward the limit.
class FrameParser {
 public:
  // Most payload bytes one message may declare; 0 or less means no limit.
  void SetReadLimit(std::int64_t limit);

  // Parses the header at the front of `bytes`, which start where a frame starts. Gives
  // kHeader only for a header that passed every check, and then counts it in the message
  // it belongs to; anything else leaves the state as it was.
  FrameParse Parse(std::string_view bytes);

 private:
  std::uint64_t declared_ = 0;
  // A positive 64-bit signed limit fits in 63 bits; the flag takes the last one, so that
  // the parser costs every connection 16 bytes.
  std::uint64_t readLimit_ : 63 = 0;
  std::uint64_t messageInProgress_ : 1 = 0;
};

// XORs `payload` with the mask key, for the bytes that start `offset` bytes into a frame's
// payload. Applying it twice gives the bytes back.
void Unmask(std::span<char> payload, std::array<std::uint8_t, 4> mask, std::uint64_t offset);

}  // namespace platform::websocket
