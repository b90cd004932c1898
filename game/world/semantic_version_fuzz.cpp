#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fatal.h"
#include "game/world/release_version.h"

// Any text either parses to a version that prints back as the same text, or is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = game::parse_semantic_version(text)) {
    BR_ASSERT(game::to_string(*version) == text, "A parsed version did not print back as its text.");
  }
  return 0;
}
