#pragma once

#include <optional>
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

// `text` with every "%XX" replaced by the byte it stands for ("%2F" gives a "/" that is
// part of the text, not a separator); other bytes, "+" included, stay as they are. Nothing
// when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

// The first value of `name` in a query ("a=1&b=2"), with "+" read as a space and escapes
// decoded; pairs whose escapes are malformed are skipped. Nothing when it is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The canonical form of a path: a leading slash, no empty, "." or ".." segments; a final
// slash the path had is kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
