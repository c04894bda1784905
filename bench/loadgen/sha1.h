#pragma once

// SHA-1 and base64, enough to compute and check a WebSocket accept value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen {

std::array<std::uint8_t, 20> Sha1(std::string_view data);
std::string Base64(const std::uint8_t* data, std::size_t size);

// The Sec-WebSocket-Accept value that answers `key`.
std::string AcceptFor(std::string_view key);

}  // namespace loadgen
