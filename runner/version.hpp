// The runner's version, which the build's package version is read from.
#pragma once

#include <string_view>

namespace runner {

/// The version of the runner and of the package that installs it: major.minor.patch.
inline constexpr std::string_view kVersion = "0.3.0";

}  // namespace runner
