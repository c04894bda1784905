// The frame header parser on any byte stream from a client, without a connection. The stream
// is parsed three ways: given whole, fed one byte at a time, and fed in pieces the way the
// connection fills its buffer (parsing again only once the bytes asked for are there). All
// three must give the same outcomes, each decided as soon as its bytes were there. Every
// header must encode back to the bytes it was read from and pass the framing rules, restated
// here, and every violation must be one those rules give at that point. Payloads are unmasked
// and checked against the key applied byte by byte.
//
// Input: byte 0 picks the read limit (0: none, else 4 times it), byte 1 seeds the sizes of
// the pieces; the rest is the stream.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/frame_rules.h"
#include "platform/websocket/frame_parser.h"

namespace {

namespace ws = platform::websocket;
using Kind = ws::FrameParse::Kind;

// One outcome other than need-more, and how many bytes of the stream had arrived when it
// was decided.
struct Outcome {
  Kind kind;
  ws::FrameHeader header;
  std::string reasons;
  std::size_t arrived = 0;

  bool SameAs(const Outcome& o) const {
    return kind == o.kind && header.fin == o.header.fin && header.opcode == o.header.opcode &&
           header.length == o.header.length && header.mask == o.header.mask &&
           header.size == o.header.size && reasons == o.reasons;
  }
};

std::string Describe(const std::vector<Outcome>& outcomes) {
  std::string text;
  for (const Outcome& o : outcomes) {
    text += "[kind " + std::to_string(static_cast<int>(o.kind)) + " op " +
            std::to_string(o.header.opcode) + " len " + std::to_string(o.header.length) + " size " +
            std::to_string(o.header.size) + " \"" + o.reasons + "\" at " +
            std::to_string(o.arrived) + "] ";
  }
  return text;
}

// ---- The framing rules, restated -------------------------------------------------------

// The header's wire form, in the length form its size says it was sent in.
std::string Encode(const ws::FrameHeader& h) {
  std::string bytes(1, static_cast<char>((h.fin ? 0x80 : 0) | h.opcode));
  const int lengthBytes = h.size == 6 ? 0 : h.size == 8 ? 2 : 8;
  bytes += static_cast<char>(0x80 | (lengthBytes == 0 ? h.length : lengthBytes == 2 ? 126 : 127));
  for (int i = lengthBytes - 1; i >= 0; --i) bytes += static_cast<char>(h.length >> (8 * i));
  bytes.append(reinterpret_cast<const char*>(h.mask.data()), h.mask.size());
  return bytes;
}

// What a client's stream has set up so far, followed from the headers given.
struct Message {
  std::uint64_t limit = 0;
  bool inProgress = false;
  std::uint64_t declared = 0;
};

void CheckHeader(Message& m, const ws::FrameHeader& h, std::string_view bytes) {
  FUZZ_CHECK(h.size == 6 || h.size == 8 || h.size == 14, "a header of 6, 8 or 14 bytes");
  FUZZ_CHECK(h.size <= bytes.size(), "a header takes more bytes than it was given");
  FUZZ_CHECK(Encode(h) == bytes.substr(0, h.size), "a header differs from its bytes");
  FUZZ_CHECK(h.length >> 63 == 0, "a length with the top bit set");
  const bool control = h.opcode >= 8;
  if (control) {
    FUZZ_CHECK(h.opcode <= 10 && h.fin && h.length <= 125, "a control frame out of its rules");
    return;
  }
  FUZZ_CHECK(h.opcode <= 2, "a bad opcode given as a header");
  FUZZ_CHECK(m.inProgress == (h.opcode == 0), "continuation and data frames out of turn");
  m.declared += h.length;
  FUZZ_CHECK(m.declared >= h.length, "declared bytes beyond 64 bits");
  FUZZ_CHECK(m.limit == 0 || m.declared <= m.limit, "a header over the read limit");
  m.inProgress = !h.fin;
  if (h.fin) m.declared = 0;
}

// The bytes the rules judge a header by, one step after another: the first two alone, then
// the extended length, then the whole header with its mask key.
std::size_t NextStep(std::string_view bytes) {
  if (bytes.size() < 2) return 2;
  const int length = bytes[1] & 0x7F;
  const std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < 2 + lengthBytes) return 2 + lengthBytes;
  return 2 + lengthBytes + 4;
}

// A need-more is right only while no step that the bytes complete has found a violation.
void CheckNeedMore(const Message& m, const ws::FrameParse& parse, std::string_view bytes) {
  FUZZ_CHECK(parse.needed == NextStep(bytes) && parse.needed > bytes.size(),
             "need-more asks for other bytes than the next step's");
  if (bytes.size() < 2) return;
  const auto byte0 = static_cast<std::uint8_t>(bytes[0]);
  const auto byte1 = static_cast<std::uint8_t>(bytes[1]);
  FUZZ_CHECK(velmora::fuzz::FirstBytesViolations(byte0, byte1, m.inProgress).empty(),
             "need-more for first bytes that break the rules");
  FUZZ_CHECK(!((byte1 & 0x7F) == 127 && bytes.size() >= 10 && (bytes[2] & 0x80)),
             "need-more for a length with the top bit set");
}

void CheckViolation(const Message& m, const Outcome& o, std::string_view bytes) {
  const auto byte0 = static_cast<std::uint8_t>(bytes[0]);
  const auto byte1 = static_cast<std::uint8_t>(bytes[1]);
  const std::string firstBytes = velmora::fuzz::FirstBytesViolations(byte0, byte1, m.inProgress);
  if (o.kind == Kind::kProtocolViolation) {
    FUZZ_CHECK(!firstBytes.empty() && o.reasons == firstBytes, "other reasons than the rules'");
    return;
  }
  FUZZ_CHECK(firstBytes.empty(), "first-byte violations not reported first");
  FUZZ_CHECK(o.reasons.empty());
  if (o.kind == Kind::kLengthTopBitSet) {
    FUZZ_CHECK((byte1 & 0x7F) == 127 && bytes.size() >= 10 && (bytes[2] & 0x80),
               "top bit reported for a length without it");
    return;
  }
  FUZZ_CHECK(o.kind == Kind::kOverReadLimit);
  const std::size_t lengthBytes = (byte1 & 0x7F) == 126 ? 2 : (byte1 & 0x7F) == 127 ? 8 : 0;
  FUZZ_CHECK(bytes.size() >= 6 + lengthBytes, "the read limit judged before the mask key");
  std::uint64_t length = byte1 & 0x7F;
  if (lengthBytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      length = length << 8 | static_cast<std::uint8_t>(bytes[2 + i]);
    }
  }
  const std::uint64_t declared = m.declared + length;
  FUZZ_CHECK((byte0 & 0x0F) < 8, "a control frame counted toward the read limit");
  FUZZ_CHECK(declared < length || (m.limit > 0 && declared > m.limit),
             "the read limit reported within it");
}

// Unmasking the way the connection does, in the pieces it gets, against the key byte by
// byte; and unmasking again gives the bytes back.
void CheckUnmask(std::string_view sent, const std::array<std::uint8_t, 4>& mask,
                 std::size_t split) {
  std::string want(sent);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ mask[i % 4]);
  std::string got(sent);
  split = std::min(split, got.size());
  ws::Unmask(std::span(got).first(split), mask, 0);
  ws::Unmask(std::span(got).subspan(split), mask, split);
  FUZZ_CHECK(got == want, "unmasked bytes differ from the key applied byte by byte");
  ws::Unmask(std::span(got), mask, 0);
  FUZZ_CHECK(got == sent, "unmasking twice does not give the bytes back");
}

// ---- Three ways to parse ---------------------------------------------------------------

// Feeds `stream` in pieces of the given sizes (the last repeated), parsing as the
// connection does: again only once the bytes the parser asked for are there, or at every
// byte when `eager`. Every header's payload is skipped as it arrives.
std::vector<Outcome> Feed(std::string_view stream, std::int64_t limit,
                          const std::vector<std::size_t>& pieces, bool eager) {
  ws::FrameParser parser;
  parser.SetReadLimit(limit);
  Message model;
  model.limit = limit;
  std::vector<Outcome> outcomes;
  std::string unread;
  std::uint64_t payloadLeft = 0;
  std::size_t needed = 0;
  std::size_t arrived = 0;
  for (std::size_t turn = 0; arrived < stream.size(); ++turn) {
    const std::size_t piece = eager ? 1 : pieces[std::min(turn, pieces.size() - 1)];
    const std::string_view more = stream.substr(arrived, piece);
    arrived += more.size();
    unread += more;
    for (;;) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, unread.size()));
      unread.erase(0, skip);
      payloadLeft -= skip;
      if (payloadLeft > 0) break;
      const bool askedForMore = unread.size() < needed;
      if (askedForMore && !eager) break;
      const ws::FrameParse parse = parser.Parse(unread);
      if (askedForMore) {
        FUZZ_CHECK(parse.kind == Kind::kNeedMore && parse.needed == needed,
                   "decided before the bytes it asked for were there");
      }
      if (parse.kind == Kind::kNeedMore) {
        CheckNeedMore(model, parse, unread);
        needed = parse.needed;
        break;
      }
      needed = 0;
      Outcome o{parse.kind, parse.header, parse.reasons, arrived};
      outcomes.push_back(o);
      if (parse.kind != Kind::kHeader) {
        CheckViolation(model, o, unread);
        return outcomes;
      }
      CheckHeader(model, parse.header, unread);
      unread.erase(0, parse.header.size);
      payloadLeft = parse.header.length;
    }
  }
  return outcomes;
}

// The whole stream at once: no need-more before its end.
std::vector<Outcome> Whole(std::string_view stream, std::int64_t limit,
                           std::vector<std::string_view>& payloads) {
  ws::FrameParser parser;
  parser.SetReadLimit(limit);
  std::vector<Outcome> outcomes;
  std::string_view rest = stream;
  for (;;) {
    const ws::FrameParse parse = parser.Parse(rest);
    if (parse.kind == Kind::kNeedMore) {
      FUZZ_CHECK(parse.needed > rest.size(), "need-more with the bytes there");
      return outcomes;
    }
    outcomes.push_back({parse.kind, parse.header, parse.reasons, stream.size()});
    if (parse.kind != Kind::kHeader) return outcomes;
    rest.remove_prefix(parse.header.size);
    const std::uint64_t length = parse.header.length;
    payloads.push_back(rest.substr(0, std::min<std::uint64_t>(length, rest.size())));
    if (length > rest.size()) return outcomes;
    rest.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 64 * 1024) return -1;
  const std::int64_t limit = data[0] * 4;
  std::uint32_t seed = data[1] | 0x100;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::size_t> pieces;
  for (int i = 0; i < 16; ++i) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    pieces.push_back(1 + seed % 23);
  }

  std::vector<std::string_view> payloads;
  const std::vector<Outcome> whole = Whole(stream, limit, payloads);
  const std::vector<Outcome> bytewise = Feed(stream, limit, pieces, true);
  const std::vector<Outcome> inPieces = Feed(stream, limit, pieces, false);

  // Made only when a check fails.
  auto all = [&] {
    return "whole " + Describe(whole) + "\n  byte by byte " + Describe(bytewise) +
           "\n  in pieces " + Describe(inPieces);
  };
  FUZZ_CHECK(whole.size() == bytewise.size() && whole.size() == inPieces.size(), all());
  // The pieces end where their sizes add up; the first boundary at or after the byte that
  // decided an outcome is where it must be decided when fed in pieces.
  std::vector<std::size_t> boundaries;
  for (std::size_t at = 0, turn = 0; at < stream.size(); ++turn) {
    at = std::min(stream.size(), at + pieces[std::min(turn, pieces.size() - 1)]);
    boundaries.push_back(at);
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(whole[i].SameAs(bytewise[i]) && whole[i].SameAs(inPieces[i]), all());
    std::size_t boundary = 0;
    for (std::size_t b : boundaries) {
      if (b >= bytewise[i].arrived) {
        boundary = b;
        break;
      }
    }
    FUZZ_CHECK(inPieces[i].arrived == boundary,
               "an outcome decided later than its bytes\n  " + all());
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    CheckUnmask(payloads[i], whole[i].header.mask, pieces[i % pieces.size()]);
  }
  return 0;
}
