#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"

namespace base {

namespace {
thread_local bool t_in_fatal = false;

void write_raw(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void fatal(std::string_view message) {
  // A fatal stop raised while stopping (say, memory ran out while formatting) must not recurse: write what we can
  // without allocating and leave.
  if (t_in_fatal) {
    write_raw("fatal error while stopping: ");
    write_raw(message);
    write_raw("\n");
    std::abort();
  }
  t_in_fatal = true;
  logging::write_unfiltered(logging::Level::error, "fatal", message);
  std::fflush(stderr);
  std::abort();
}

std::string allocation_failure_message(std::size_t size) {
  return fmt::format("memory allocation of {} bytes failed", size);
}

}  // namespace base
