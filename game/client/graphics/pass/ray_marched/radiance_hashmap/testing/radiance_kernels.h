#pragma once
// What the radiance hash map's tests and benchmark drive the map with: kernels that stand in for the passes that
// insert keys and read the map (graphics_radiance_hashmap_testing_shaders.h: radiance_insert_comp,
// radiance_lookup_comp, radiance_key_comp), their records, and one frame's maintenance run to the end.

#include <array>
#include <cstdint>

#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_radiance_hashmap_testing_shaders.h"

namespace graphics::pass::ray_marched::testing {

// radiance_insert_comp, binding 1: invocation i inserts `key` and, when `add` is set, adds `radiance` as a sample.
struct Insertion {
  std::array<std::uint32_t, 2> key{};
  std::uint32_t add = 0;
  std::uint32_t padding = 0;
  float radiance[4] = {0, 0, 0, 0};
};
static_assert(sizeof(Insertion) == 32);

// radiance_lookup_comp, binding 2, per key i: its value in the previous half, and the current work list's entry i.
struct Lookup {
  float previous[4];
  float current[4];
  std::uint32_t worklist_slot;
  std::uint32_t padding[3];
};
static_assert(sizeof(Lookup) == 48);

// Records the maintenance programs, submits them and waits (bounded); false when the GPU did not finish.
bool run_maintenance(graphics::testing::GpuHarness& gpu, const RadianceHashmapResources& map);

}  // namespace graphics::pass::ray_marched::testing
