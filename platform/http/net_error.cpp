#include "platform/http/net_error.h"

#include <cctype>
#include <cstring>

namespace platform::http {

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r, which gives a pointer to the text.
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform::http
