#pragma once
// The device limits the renderer is written against, under their WebGPU names, read from a Vulkan physical
// device. Vulkan has no request for limits: a device is only created on an adapter that meets every row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vulkan/vulkan.h>

namespace hal::gpu {

struct Limits {
  std::uint32_t max_texture_dimension_1d = 0;
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_dimension_3d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 0;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
  std::uint32_t max_sampled_textures_per_shader_stage = 0;
  std::uint32_t max_samplers_per_shader_stage = 0;
  std::uint32_t max_storage_buffers_per_shader_stage = 0;
  std::uint32_t max_storage_textures_per_shader_stage = 0;
  std::uint32_t max_uniform_buffers_per_shader_stage = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  std::uint64_t max_storage_buffer_binding_size = 0;
  std::uint32_t max_vertex_buffers = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_vertex_attributes = 0;
  std::uint32_t max_vertex_buffer_array_stride = 0;
  std::uint64_t min_uniform_buffer_offset_alignment = 0;
  std::uint64_t min_storage_buffer_offset_alignment = 0;
  std::uint32_t max_inter_stage_shader_components = 0;
  std::uint32_t max_color_attachments = 0;
  std::uint32_t max_compute_workgroup_storage_size = 0;
  std::uint32_t max_compute_invocations_per_workgroup = 0;
  std::uint32_t max_compute_workgroup_size_x = 0;
  std::uint32_t max_compute_workgroup_size_y = 0;
  std::uint32_t max_compute_workgroup_size_z = 0;
  std::uint32_t max_compute_workgroups_per_dimension = 0;

  bool operator==(const Limits&) const = default;
};

// What the renderer needs: the maxima it uses and the offset alignments it relies on (at most 256). The storage
// binding and buffer sizes are the adapter's own and need nothing.
Limits required_limits();

// Limits of a physical device; `max_buffer_size` is the one Vulkan 1.3 reports (maintenance 4).
Limits limits_of(const VkPhysicalDeviceLimits& limits, VkDeviceSize max_buffer_size);

// The WebGPU name of the first row `available` does not meet, if any.
std::optional<std::string_view> first_unmet_limit(const Limits& available);

std::string to_debug_string(const Limits& limits);

}  // namespace hal::gpu
