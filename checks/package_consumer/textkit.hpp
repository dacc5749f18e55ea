// textkit: the small library of the project that takes the runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace textkit {

/// The fields of `text` between its commas; empty fields are kept.
[[nodiscard]] std::vector<std::string> split(std::string_view text);

}  // namespace textkit
