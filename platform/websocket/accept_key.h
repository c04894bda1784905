#pragma once

#include <string>
#include <string_view>

namespace platform::websocket {

// The Sec-WebSocket-Accept value for a client's key, taken as received.
std::string AcceptKey(std::string_view clientKey);

// Whether the key is standard padded base64 of exactly 16 bytes.
bool IsValidClientKey(std::string_view clientKey);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace platform::websocket
