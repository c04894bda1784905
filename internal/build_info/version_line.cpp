/*
 * Builds the printed version line, adding the parenthesised revision only when Revision is
 * non-empty.
 */
#include "internal/build_info/build_info.h"

namespace velmora::build_info {

std::string VersionLine() {
  std::string line = "velmora " + std::string(Version());
  if (!Revision().empty()) line += " (" + std::string(Revision()) + ")";
  return line;
}

}  // namespace velmora::build_info
