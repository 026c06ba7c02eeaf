#pragma once

#include <chrono>
#include <cstdint>

namespace pairloom {

// The wall clock in whole seconds since the Unix epoch: the unit of event timestamps, quota
// days and the agent's usage records.
inline int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace pairloom
