/*
 * Reads one client frame header from the front of a byte buffer and judges each part as soon as
 * its bytes are there. The first two bytes go to FirstBytesViolations, then any extended length is
 * read, then the mask key, and only then is the message-wide read limit applied to non-control
 * frames. Each shortfall is a kNeedMore that names the byte count, from the frame's start, to wait
 * for. The parser's fields change only on a kHeader result. Unmask then works on the payload, with
 * an offset so that a payload read in pieces can be unmasked piece by piece.
 */
#include "platform/websocket/frame_parser.h"

#include <cstring>
#include <utility>

#include "platform/websocket/frame.h"

namespace platform::websocket {
namespace {

constexpr std::size_t kFirstBytes = 2;
constexpr std::size_t kMaskSize = 4;

FrameParse NeedMore(std::size_t needed) {
  FrameParse parse;
  parse.kind = FrameParse::Kind::kNeedMore;
  parse.needed = needed;
  return parse;
}

FrameParse Violation(FrameParse::Kind kind, std::string reasons = {}) {
  FrameParse parse;
  parse.kind = kind;
  parse.reasons = std::move(reasons);
  return parse;
}

// Most significant byte first: the bytes 0x01 0x00 give 256. It is called only with 2 or 8 bytes,
// so nothing is shifted out.
std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes) value = value << 8 | static_cast<std::uint8_t>(byte);
  return value;
}

}  // namespace

// Zero and negative limits both become 0, the no-limit value; any positive int64 fits the 63-bit
// field.
void FrameParser::SetReadLimit(std::int64_t limit) {
  readLimit_ = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
}

FrameParse FrameParser::Parse(std::string_view bytes) {
  if (bytes.size() < kFirstBytes) return NeedMore(kFirstBytes);
  const auto byte0 = static_cast<std::uint8_t>(bytes[0]);
  const auto byte1 = static_cast<std::uint8_t>(bytes[1]);
  if (std::string reasons = FirstBytesViolations(byte0, byte1, messageInProgress_);
      !reasons.empty()) {
    return Violation(FrameParse::Kind::kProtocolViolation, std::move(reasons));
  }

  FrameHeader header;
  header.fin = byte0 & 0x80;
  header.opcode = byte0 & 0x0F;
  header.length = byte1 & 0x7F;
  // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit one. For example,
  // a second byte of 0xFE masks to 126 and so needs 4 bytes before the mask.
  const std::size_t lengthSize = header.length == 126 ? 2 : header.length == 127 ? 8 : 0;
  if (lengthSize > 0) {
    if (bytes.size() < kFirstBytes + lengthSize) return NeedMore(kFirstBytes + lengthSize);
    header.length = BigEndian(bytes.substr(kFirstBytes, lengthSize));
    if (header.length >> 63) return Violation(FrameParse::Kind::kLengthTopBitSet);
  }
  // Every header is taken to end with a 4-byte mask key, so it is 6, 8 or 14 bytes in all.
  header.size = kFirstBytes + lengthSize + kMaskSize;
  if (bytes.size() < header.size) return NeedMore(header.size);
  std::memcpy(header.mask.data(), bytes.data() + kFirstBytes + lengthSize, kMaskSize);

  if (!IsControl(header.opcode)) {
    const std::uint64_t declared = declared_ + header.length;
    // The first test catches wraparound: with 2^64 - 10 already declared and a 20-byte frame, the
    // sum wraps to 10, which is below 20.
    if (declared < header.length || (readLimit_ > 0 && declared > readLimit_)) {
      return Violation(FrameParse::Kind::kOverReadLimit);
    }
    // State is written only here, after every check has passed; a final frame resets the running
    // total for the next message.
    declared_ = header.fin ? 0 : declared;
    messageInProgress_ = !header.fin;
  }
  FrameParse parse;
  parse.kind = FrameParse::Kind::kHeader;
  parse.header = header;
  return parse;
}

void Unmask(std::span<char> payload, std::array<std::uint8_t, 4> mask, std::uint64_t offset) {
  // The key turned to start at this offset, twice over, so that eight payload bytes at a
  // time take one XOR with it, in whatever byte order the machine has.
  std::array<std::uint8_t, 8> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = mask[(offset + i) % 4];
  std::uint64_t keyWord;
  std::memcpy(&keyWord, key.data(), sizeof keyWord);

  char* at = payload.data();
  std::size_t left = payload.size();
  for (; left >= sizeof keyWord; at += sizeof keyWord, left -= sizeof keyWord) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    word ^= keyWord;
    std::memcpy(at, &word, sizeof word);
  }
  // Fewer than 8 bytes remain, and key[i] still matches them, because the word loop consumed a
  // multiple of 4 positions and the key repeats every 4.
  for (std::size_t i = 0; i < left; ++i) at[i] = static_cast<char>(at[i] ^ key[i]);
}

}  // namespace platform::websocket
