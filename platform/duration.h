#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

// A duration written as Go writes them: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// e.g. "300ms", "1.5h", "2h45m"; "0" alone needs no unit. Nothing when the text is not one
// or its value does not fit in 64 bits of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform
