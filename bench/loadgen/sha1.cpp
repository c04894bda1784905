/*
 * Computes SHA-1 digests and base64 text, enough to derive the accept value that answers a
 * WebSocket handshake key. Sha1 passes each whole 64-byte block of the input straight to Block,
 * then builds one or two padded tail blocks in a local buffer and hashes those. AcceptFor joins
 * the key with the protocol's fixed GUID, hashes it, and base64-encodes the 20-byte digest. No
 * state outlives a call.
 */
#include "bench/loadgen/sha1.h"

#include <cstring>

namespace loadgen {

namespace {

// n must lie in 1..31, since n of 0 would shift by 32, which is undefined; callers pass only 1, 5
// and 30.
std::uint32_t Rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Runs the 80 rounds over one 64-byte block read big-endian and adds the result into h, so
// successive calls chain block to block.
void Block(std::uint32_t h[5], const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> Sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // Rounds the size down to a multiple of 64; for example, 70 bytes gives full 64 and leaves rest
  // 6 for the tail.
  std::size_t full = data.size() / 64 * 64;
  for (std::size_t i = 0; i < full; i += 64) {
    Block(h, reinterpret_cast<const std::uint8_t*>(data.data()) + i);
  }
  // Holds up to two tail blocks, and its zero fill supplies the padding zeros between the 0x80
  // byte and the length.
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - full;
  std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length must fit after the rest bytes: rest 55 needs 64 bytes and
  // fits one block, while rest 56 needs 65 and takes two.
  std::size_t blocks = rest + 1 + 8 <= 64 ? 1 : 2;
  std::uint64_t bits = std::uint64_t{data.size()} * 8;
  // Writes the length in bits big-endian into the last 8 bytes of the last tail block.
  for (int i = 0; i < 8; ++i)
    tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t i = 0; i < blocks; ++i) Block(h, tail + 64 * i);
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return out;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every 3 input bytes become 4 characters, rounded up, so a 20-byte digest gives 28.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // A final group of one or two bytes is padded with '='; 20 bytes end in a 2-byte group, which
    // gives one '='.
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = Sha1(text);
  return Base64(digest.data(), digest.size());
}

}  // namespace loadgen
