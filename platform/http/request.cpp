/*
 * Header lookups scan headers in received order, comparing names with EqualFold. Values keeps
 * every match and Get only the first. Both return views into the Request's own strings, valid
 * while it lives and is unchanged.
 */
#include "platform/http/request.h"

#include "platform/ascii.h"

namespace platform::http {

std::vector<std::string_view> Request::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string_view> Request::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace platform::http
