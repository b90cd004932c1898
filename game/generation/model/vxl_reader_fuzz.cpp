// .vxl maps come from players. The first byte picks a small map (1 to 8 columns per side) so that the fuzzer reaches
// the span decoder with inputs of a few bytes; the rest is the column data. Reading must end with a map or an error
// (never loop on a truncated span), and every voxel of an accepted map must sample.

#include <cstddef>
#include <cstdint>

#include "game/generation/model/vxl_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t size_x = 1 + (data[0] & 7);
  const std::uint32_t size_y = 1 + ((data[0] >> 3) & 7);
  auto map = generation::map::read_vxl({data + 1, size - 1}, size_x, size_y);
  if (!map) return 0;
  std::uint32_t sum = 0;
  for (std::int32_t z = -1; z <= 64; ++z) {
    for (std::int32_t y = -1; y <= static_cast<std::int32_t>(size_y); ++y) {
      for (std::int32_t x = -1; x <= static_cast<std::int32_t>(size_x); ++x) sum += map->sample({x, y, z});
    }
  }
  [[maybe_unused]] static volatile std::uint32_t sink;  // keeps the reads from being optimised away
  sink = sum;
  return 0;
}
