/*
 * Computes the Sec-WebSocket-Accept value: the client key as received, followed by the fixed GUID,
 * is hashed with SHA-1 through OpenSSL and base64-encoded. The file also checks a client key's
 * shape and supplies the padded base64 encoder that both use.
 */
#include "platform/websocket/accept_key.h"

#include <openssl/evp.h>

#include <cstdint>

#include "platform/log.h"

namespace platform::websocket {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 20 bytes give (20 + 2) / 3 * 4 = 28.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number, read as four 6-bit indexes into kAlphabet, highest first.
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                      static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=": a 20-byte SHA-1 digest leaves 2 bytes, so the accept key ends in a single "=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool IsValidClientKey(std::string_view key) {
  // 16 bytes are 22 significant characters and "=="; unused low bits may be anything.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  // Only the 22 leading characters need the alphabet check, since the padding was checked above.
  for (std::size_t i = 0; i < 22; ++i) {
    if (!IsAlphabet(key[i])) return false;
  }
  return true;
}

std::string AcceptKey(std::string_view clientKey) {
  std::string keyed;
  keyed.reserve(clientKey.size() + kGuid.size());
  keyed.append(clientKey).append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fails only when the library cannot give SHA-1 at all: then no handshake could succeed.
  if (EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    log::Fatal("websocket: SHA-1 is unavailable from OpenSSL");
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace platform::websocket
