// One call of a binding's value function as the packer's checks record it, and the value function
// that records them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result/result.hpp"

namespace checks {

struct ValueCall {
  std::uint16_t logical_tile;
  std::uint32_t linear;
  std::uint32_t elements;
  friend bool operator==(const ValueCall&, const ValueCall&) = default;
};

/// A stateful value function: logs every call to `log`, fails at call number `fail_at` (counted
/// from 1 in its own state; 0 never fails), and otherwise answers `Value(logical_tile, linear,
/// call)`, which may depend on how often it was called.
template <std::uint16_t (*Value)(std::uint16_t logical_tile, std::uint32_t linear,
                                 std::uint32_t call)>
struct RecordingValues {
  std::vector<ValueCall>* log = nullptr;
  std::size_t fail_at = 0;
  std::uint32_t calls = 0;

  base::Result<std::uint16_t> operator()(std::uint16_t logical_tile, std::uint32_t linear,
                                         std::uint32_t elements) {
    log->push_back({logical_tile, linear, elements});
    if (++calls == fail_at) {
      return std::unexpected(base::Error("value function failed at call " + std::to_string(calls)));
    }
    return Value(logical_tile, linear, calls);
  }
};

}  // namespace checks
