#pragma once
// The world march of the shader library ported to C++ step for step, over a CPU copy of the grid and of the
// intersection buffer, so that tests can compare the GPU's results ray by ray. Objects are not ported: the grid's
// object slices must be empty.

#include <cstdint>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec3.hpp>

#include "game/client/graphics/ray_marcher/grid.h"

namespace graphics::ray_marcher::testing {

struct Ray {
  glm::vec3 position{0.0f};
  glm::vec3 direction{0.0f};
};

struct MarchOptions {
  bool enable_max_unit_depth = false;
  float max_unit_depth = 0.0f;
  std::uint32_t through_mask = 0;  // 0: march-through off
  std::uint32_t through_masked_tag = 0;
};

struct MarchResult {
  std::uint32_t tag = 0;
  float distance = 0.0f;
  glm::uvec3 voxel{0};
  std::uint32_t object_lod = 0;
  bool operator==(const MarchResult&) const = default;
};

// What the shaders read: the grid texture and the intersection buffer's words.
struct MarchWorld {
  const Grid* grid = nullptr;
  std::vector<std::uint32_t> words;
};

MarchResult reference_march(const MarchWorld& world, const Ray& ray, float end_distance, std::uint32_t start_lod,
                            const MarchOptions& options);
MarchResult reference_march_through(const MarchWorld& world, const Ray& ray, float end_distance,
                                    std::uint32_t object_lod, const glm::uvec3& start_voxel,
                                    std::uint32_t through_mask, std::uint32_t through_masked_tag);

// The shaders' saturating float-to-integer conversion of floor(v).
glm::ivec3 integer_floor(const glm::vec3& v);

}  // namespace graphics::ray_marcher::testing
