#pragma once
// Broken invariants and misuse end the program with a fixed message naming the broken assumption. Failures that
// outside input can cause are never fatal: they travel as base::Result values.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Logs the message at error level (whatever the log filter says) and aborts the process.
[[noreturn]] void fatal(std::string_view message);

// "memory allocation of <size> bytes failed"
std::string allocation_failure_message(std::size_t size);

// The stop for an allocation that could not be satisfied: the same text, as an error line on standard error, then
// an abort. Nothing is allocated on the way (the memory has just run out), so it is formatted on the stack and
// written with one system call.
[[noreturn]] void fatal_allocation_failure(std::size_t size) noexcept;

}  // namespace base

// Stops with the fixed message when the condition does not hold. Always checked, in every build.
#define BR_ASSERT(condition, message)         \
  do {                                        \
    if (!(condition)) [[unlikely]] {          \
      ::base::fatal(message);                 \
    }                                         \
  } while (0)
