// Mod argument buffers are outside input: decoding any bytes returns a call or an error, never more.
#include <cstddef>
#include <cstdint>
#include <span>

#include "game/modding/mod_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = modding::decode_mod_log(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  if (call && call->text.size() > size) __builtin_trap();
  return 0;
}
