// .vxl maps come from players. The first byte picks a small map (1 to 8 columns per side) so that the fuzzer reaches
// the span decoder with inputs of a few bytes; the rest is the column data. Reading must end with a map or an error
// (never loop on a truncated span), every voxel of an accepted map must sample, and the map's answers for whole boxes
// must be what sampling each of their positions gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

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
  // Boxes from one position before the map to one past it on every axis, their corners taken from the input's tail.
  for (std::size_t i = 1; i + 6 <= size && i <= 7 * 16; i += 7) {
    const std::int32_t limit[3] = {static_cast<std::int32_t>(size_x), static_cast<std::int32_t>(size_y), 64};
    world::IVec3 lo, hi;
    for (int a = 0; a < 3; ++a) {
      lo[a] = static_cast<std::int32_t>(data[size - i - a] % (limit[a] + 2)) - 1;
      hi[a] = lo[a] + static_cast<std::int32_t>(data[size - i - 3 - a] % (limit[a] + 2 - lo[a]));
    }
    std::optional<std::uint32_t> word;
    bool same = true, solid = true;
    for (std::int32_t z = lo.z; z <= hi.z; ++z) {
      for (std::int32_t y = lo.y; y <= hi.y; ++y) {
        for (std::int32_t x = lo.x; x <= hi.x; ++x) {
          const std::uint32_t here = map->sample({x, y, z});
          same = same && (!word || *word == here);
          word = here;
          solid = solid && here != 0;
        }
      }
    }
    if (map->uniform_word(lo, hi) != (same ? word : std::nullopt) || map->all_solid(lo, hi) != solid) std::abort();
  }
  [[maybe_unused]] static volatile std::uint32_t sink;  // keeps the reads from being optimised away
  sink = sum;
  return 0;
}
