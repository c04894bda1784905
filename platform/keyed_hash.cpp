/*
 * Computes libsodium's crypto_shorthash of text under one random key per process, drawn once by
 * ProcessKey and forced during static initialisation through drawnAtStart.
 */
#include "platform/keyed_hash.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/log.h"

namespace platform {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const Key& ProcessKey() {
  // A function-local static, so the key is drawn exactly once even when a hash is taken before
  // drawnAtStart is initialised.
  static const Key key = [] {
    if (::sodium_init() < 0) log::Fatal("keyed hash: no source of random bytes");
    Key drawn;
    ::crypto_shorthash_keygen(drawn.data());
    return drawn;
  }();
  return key;
}

// Drawn while the process starts, before any peer can have sent a byte.
[[maybe_unused]] const Key& drawnAtStart = ProcessKey();

}  // namespace

std::size_t KeyedHash::operator()(std::string_view text) const {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  ::crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     ProcessKey().data());
  // The hash's first eight bytes, read in the machine's byte order.
  std::uint64_t value;
  std::memcpy(&value, out.data(), sizeof value);
  return static_cast<std::size_t>(value);
}

}  // namespace platform
