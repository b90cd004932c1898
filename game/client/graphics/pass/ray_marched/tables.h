#pragma once
// The renderer's fixed random tables, made at build time by ray_marched_make_tables (make_tables_main.cpp) and
// compiled in: the same bytes in every run, nothing read at run time.

#include <array>
#include <cstdint>

namespace graphics::pass::ray_marched {

inline constexpr std::size_t kHemisphereNoiseTableBytes = 196'608;
inline constexpr std::size_t kCloudNoiseSide = 512;

// Block 1 (bytes 0 ... 65,535): noise bytes, each value equally often; bytes 256 l and 256 l + 1 are the
// decorrelation bytes S(l) and T(l) of noise layer l. Block 2 (from 65,536): a 128 x 128 grid of 8-byte records,
// record (x, y) at 65,536 + 1,024 y + 8 x, whose bytes A(x, y) (each value exactly 64 times) and B(x, y) are used.
extern const std::array<std::uint8_t, kHemisphereNoiseTableBytes> kHemisphereNoiseTable;

// 512 x 512 texels of tileable noise, row-major.
extern const std::array<std::uint8_t, kCloudNoiseSide * kCloudNoiseSide> kCloudNoiseImage;

}  // namespace graphics::pass::ray_marched
