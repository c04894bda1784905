#pragma once

// What this binary is: the package version and, when it was built from a git checkout, the
// revision. The revision lives in a generated source of its own, so that a new commit
// recompiles that one file rather than everything that shows the version.

#include <string>
#include <string_view>

namespace velmora::build_info {

// "0.1.0".
std::string_view Version();
// The abbreviated commit id, or empty when the build did not come from a checkout.
std::string_view Revision();
// "velmora 0.1.0 (abc1234)", or "velmora 0.1.0" without a revision.
std::string VersionLine();

}  // namespace velmora::build_info
