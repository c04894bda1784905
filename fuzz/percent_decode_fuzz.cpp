// Percent-decoding of path text, as the read API takes an auction id from its path: any
// input either is refused exactly when an escape is malformed, or decodes to bytes that
// escape back to an equal text; and any bytes, escaped, decode back to themselves.
//
// Input: arbitrary bytes, taken both as path text and as an id to escape.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/ascii.h"
#include "platform/http/path.h"

namespace {

namespace http = platform::http;

// Every byte as %XX, the form in which a client can send any id.
std::string EscapeAll(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += platform::kUpperHexDigits[c >> 4];
    out += platform::kUpperHexDigits[c & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> decoded = http::PercentDecode(input);
  FUZZ_CHECK(decoded.has_value() == http::PercentEscapesValid(input), input);
  if (decoded) {
    std::size_t escapes = 0;
    for (char c : input) escapes += c == '%';
    FUZZ_CHECK(decoded->size() == input.size() - 2 * escapes, input);
    // Each byte either came through as it was or from one escape: escaping every byte of
    // both gives the same text once the input's own escapes are read.
    FUZZ_CHECK(http::PercentDecode(EscapeAll(*decoded)) == decoded, input);
    std::string literal;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '%') {
        literal += static_cast<char>(platform::HexValue(input[i + 1]) * 16 +
                                     platform::HexValue(input[i + 2]));
        i += 2;
      } else {
        literal += input[i];
      }
    }
    FUZZ_CHECK(literal == *decoded, input);
  }

  FUZZ_CHECK(http::PercentDecode(EscapeAll(input)) == std::string(input), input);
  return 0;
}
