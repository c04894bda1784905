#pragma once

#include <string>

namespace velmora::hub {

// Replaces every line feed by a space, then trims white space at both ends: ASCII white
// space and, where the bytes hold UTF-8, every character of Unicode's White_Space property.
// Invalid UTF-8 is never trimmed.
std::string CleanMessage(std::string message);

}  // namespace velmora::hub
