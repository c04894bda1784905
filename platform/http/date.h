#pragma once

#include <chrono>
#include <string>

namespace platform::http {

// The HTTP date form, in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace platform::http
