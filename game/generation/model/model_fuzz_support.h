#pragma once
// What the model fuzz targets do with an accepted file: sample a lattice of at most about 4096 positions across the
// model's range and one voxel beyond each face, through the whole-model sampler and the range-limited ones.

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "game/generation/model/model_parser.h"

namespace generation::map {

inline void fuzz_model(ModelFormat format, std::span<const std::uint8_t> bytes) {
  auto parsed = ModelParser::parse(format, bytes);
  if (!parsed) return;
  const ModelParser& model = **parsed;
  const world::GvoxRegionRange& range = model.range();
  const ModelSampler sampler = model.sampler(range);
  // A sampler over the lower half of the range too, whose instance lists are cut at the half's faces.
  world::GvoxRegionRange half = range;
  for (std::uint32_t& e : half.extent) e = (e + 1) / 2;
  const ModelSampler half_sampler = model.sampler(half);
  std::int64_t step[3];
  for (int i = 0; i < 3; ++i) step[i] = std::max<std::int64_t>(1, (std::int64_t{range.extent[i]} + 2) / 15);
  std::uint32_t sum = 0;
  for (std::int64_t z = std::int64_t{range.offset[2]} - 1; z <= std::int64_t{range.offset[2]} + range.extent[2];
       z += step[2]) {
    for (std::int64_t y = std::int64_t{range.offset[1]} - 1; y <= std::int64_t{range.offset[1]} + range.extent[1];
         y += step[1]) {
      for (std::int64_t x = std::int64_t{range.offset[0]} - 1; x <= std::int64_t{range.offset[0]} + range.extent[0];
           x += step[0]) {
        // Positions past the 32-bit ends are skipped: no model position lies there.
        if (std::min({x, y, z}) < INT32_MIN || std::max({x, y, z}) > INT32_MAX) continue;
        const world::IVec3 p(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
        const std::uint32_t whole = model.sample(p);
        // Inside the range both samplers agree.
        const bool inside = x >= range.offset[0] && y >= range.offset[1] && z >= range.offset[2] &&
                            x < std::int64_t{range.offset[0]} + range.extent[0] &&
                            y < std::int64_t{range.offset[1]} + range.extent[1] &&
                            z < std::int64_t{range.offset[2]} + range.extent[2];
        if (inside) BR_ASSERT(sampler(p) == whole, "The range sampler disagreed with the model.");
        const bool inside_half = inside && x < std::int64_t{half.offset[0]} + half.extent[0] &&
                                 y < std::int64_t{half.offset[1]} + half.extent[1] &&
                                 z < std::int64_t{half.offset[2]} + half.extent[2];
        if (inside_half) BR_ASSERT(half_sampler(p) == whole, "The half-range sampler disagreed with the model.");
        BR_ASSERT(whole == 0 || (whole >> 24) == 0xFF, "A present voxel lacked its presence bits.");
        sum += whole;
      }
    }
  }
  [[maybe_unused]] static volatile std::uint32_t sink;  // keeps the sum (and the sampling) from being optimised away
  sink = sum;
}

}  // namespace generation::map
