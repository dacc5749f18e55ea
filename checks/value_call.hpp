// One call of a binding's value function, as the packer's tests record it.
#pragma once

#include <cstdint>

namespace checks {

struct ValueCall {
  std::uint16_t logical_tile;
  std::uint32_t linear;
  std::uint32_t elements;
  friend bool operator==(const ValueCall&, const ValueCall&) = default;
};

}  // namespace checks
