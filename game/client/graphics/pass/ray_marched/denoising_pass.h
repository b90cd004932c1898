#pragma once
// DenoisingPass: four iterations of an edge-stopping a-trous filter over the half-resolution indirect light, steered
// by the distance and normal of the full-resolution primary texture. The iterations ping-pong between radiance
// textures A and B with taps 2, 4, 8 and 16 pixels apart; the fourth adds its result as one sample to the hash map
// slots of the pixels of each block instead of writing a texture.
//
// The iterations differ only in their record of the per-iteration "Fixed buffer" (four 256-byte records, written
// once), chosen by a dynamic offset. Recorded right after the indirect lighting pass, only while indirect
// lighting is on:
//   pass->record(encoder, *hashmap);

#include <array>
#include <cstdint>

#include "game/client/graphics/pass/ray_marched/lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

// One iteration's record: x the log2 tap spacing in full-resolution pixels, y 1 when it stores into the hash map.
inline constexpr std::uint64_t kDenoisingRecordBytes = 256;
inline constexpr std::uint32_t kDenoisingIterations = 4;
std::array<std::array<std::uint32_t, 4>, kDenoisingIterations> denoising_records();

// The GPU objects, apart from the framework.
class DenoisingResources {
 public:
  DenoisingResources(hal::gpu::Device& device, const hal::gpu::Queue& queue, const RadianceHashmapResources& hashmap,
                     const hal::gpu::Buffer& scene_properties);

  // Both bind groups anew, naming the hash map's current textures and buffer.
  void rebuild_bind_groups(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                           const hal::gpu::Buffer& scene_properties);
  // The four iterations, each ordered after everything recorded before it.
  void record(hal::gpu::CommandEncoder& encoder, const RadianceHashmapResources& hashmap) const;
  // One iteration (0 ... 3) alone, for measurements.
  void record_iteration(hal::gpu::CommandEncoder& encoder, const RadianceHashmapResources& hashmap,
                        std::uint32_t iteration) const;

  const hal::gpu::Buffer& iteration_buffer() const { return iterations_.buffer(); }
  // The bind group of an iteration's parity: the first (A to B) for even iterations, the second (B to A) for odd.
  const hal::gpu::BindGroup& bind_group(std::uint32_t iteration) const {
    return iteration % 2 == 0 ? first_parity_ : second_parity_;
  }

 private:
  hal::gpu::BindGroup create_bind_group(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                        const hal::gpu::Buffer& scene_properties, bool second_parity) const;

  hal::gpu::FixedBuffer iterations_;
  hal::gpu::BindGroupLayout layout_;
  hal::gpu::BindGroup first_parity_;
  hal::gpu::BindGroup second_parity_;
  hal::gpu::ComputePipeline pipeline_;
};

// DenoisingPass on any surface (frame_phases.h); `DenoisingPass` is the window's.
template <class Surface>
class BasicDenoisingPass
    : public BasicLightingPass<Surface, DenoisingResources,
                               framework::Dependencies<framework::Shared<scene::BasicScenePropertiesBuffer<Surface>>,
                                                       framework::Shared<BasicRadianceHashmap<Surface>>,
                                                       framework::Shared<hal::gpu::GpuDevice>>> {
  using Base = typename BasicDenoisingPass::BasicLightingPass;

 public:
  using typename Base::Dependencies;

  BasicDenoisingPass(framework::ContextHandle context, Dependencies dependencies)
      : Base(std::move(context), dependencies, Base::gpu(dependencies)->device(), Base::gpu(dependencies)->queue(),
             *Base::hashmap(dependencies), Base::scene_properties(dependencies)->buffer()) {}
};

using DenoisingPass = BasicDenoisingPass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
