#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The path and query of a request target, both still percent-encoded. An absolute-form
// target ("http://host/a?b") gives the path after its authority.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts SplitTarget(std::string_view target);

// Whether every "%" in `text` starts an escape of two hexadecimal digits.
bool PercentEscapesValid(std::string_view text);

// The canonical form of a path: a leading slash, no empty, "." or ".." segments; a final
// slash the path had is kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
