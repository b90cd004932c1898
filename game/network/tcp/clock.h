#pragma once
// The monotonic clock that channels measure silence with; tests hand in one they move by hand.

#include <chrono>
#include <functional>

namespace network::tcp {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace network::tcp
