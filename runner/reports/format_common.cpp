#include "runner/reports/format_common.hpp"

#include <cstdio>

namespace runner {

std::string format_seconds(std::chrono::nanoseconds elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  char buffer[32];
  const int written = std::snprintf(buffer, sizeof buffer, "%lld.%03lld",
                                    static_cast<long long>(milliseconds / 1000),
                                    static_cast<long long>(milliseconds % 1000));
  return {buffer, static_cast<std::size_t>(written)};
}

}  // namespace runner
