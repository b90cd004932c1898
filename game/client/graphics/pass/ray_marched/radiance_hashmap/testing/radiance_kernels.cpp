/*
 * Records the map's maintenance into a command buffer of its own, submits it and blocks until the
 * device is idle.
 */
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/testing/radiance_kernels.h"

#include <chrono>
#include <vector>

namespace graphics::pass::ray_marched::testing {

bool run_maintenance(graphics::testing::GpuHarness& gpu, const RadianceHashmapResources& map) {
  hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Radiance maintenance");
  map.record_maintenance(encoder);
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  // The wait is limited to 60 seconds, and its outcome is what the caller gets.
  return gpu.device().wait_idle(std::chrono::seconds(60));
}

}  // namespace graphics::pass::ray_marched::testing
