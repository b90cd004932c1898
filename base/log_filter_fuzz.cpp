// Exercises the log filter parser with arbitrary text: it must never crash, and a parsed filter must answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto filter = logging::Filter::parse(text)) {
    (void)filter->threshold("network::tcp");
    (void)filter->admits(logging::Level::debug, text);
  }
  return 0;
}
