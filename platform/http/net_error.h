#pragma once

#include <string>

namespace platform::http {

// The system's text for an errno value, starting in lower case ("address already in use"),
// as network error messages carry it.
std::string ErrnoText(int error);

}  // namespace platform::http
