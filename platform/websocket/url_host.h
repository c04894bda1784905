#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::websocket {

// The host part (with its port when one is written) of a URL or URL reference, percent
// escapes decoded; empty when it has none. Nothing when the text does not parse as a URL.
std::optional<std::string> UrlHost(std::string_view url);

}  // namespace platform::websocket
