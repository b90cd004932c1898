#pragma once
// What the long bot benchmarks (the soak, the hostile and the editing rows) share: how much they log and how long a
// row lasts, both taken from the environment.

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"

namespace network::bots::testing {

// Warnings only, unless BRICKRAY_LOG asks for more (at info a dropped player's reason shows): a row's figures stay
// readable beside what its players cause.
inline void log_warnings_unless_asked() {
  const char* asked = std::getenv(logging::filter_variable);
  auto filter = logging::Filter::parse(asked != nullptr ? asked : "warn");
  logging::set_filter(filter ? *filter : *logging::Filter::parse("warn"));
}

// The seconds the environment variable `name` gives (more than 0, at most an hour), else `fallback`.
inline std::chrono::milliseconds duration_from_env(const char* name, std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv(name)) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0.0 && seconds <= 3600.0)
      return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
  }
  return fallback;
}

}  // namespace network::bots::testing
