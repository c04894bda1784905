#pragma once

#include <string_view>

namespace platform::http {

// Whether a header value, read as a comma-separated list, names `token` (ignoring ASCII
// case). Spaces and tabs around an item are skipped; the reading stops at the first item
// that is not a plain token ("x=y", "a b", an empty item), so a list holds only what comes
// before anything it cannot read.
bool ListHasToken(std::string_view value, std::string_view token);

}  // namespace platform::http
