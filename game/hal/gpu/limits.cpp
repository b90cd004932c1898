/*
 * States the limits the renderer needs, translates what Vulkan reports into the same struct and
 * compares the two. The table kRows gives each limit a name, a direction and a reader, and both
 * the comparison and the debug text walk it. Its order therefore decides which shortfall is named
 * first, and a limit without a row would be neither checked nor printed.
 */
#include "game/hal/gpu/limits.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace hal::gpu {
namespace {

// The direction of the comparison. For a maximum the adapter must offer at least the required
// value; for an alignment it must ask for no more than that value, since a smaller one is less
// strict.
enum class Kind { maximum, alignment };

struct Row {
  std::string_view name;
  Kind kind;
  // Widens the field to 64 bits so that every limit is compared and printed through one type. A
  // plain function pointer keeps the table constexpr.
  std::uint64_t (*read)(const Limits&);
};

// The field name has to be pasted in as code, so this is a macro. The lambda captures nothing and
// so converts to the pointer in Row.
#define BR_LIMIT_ROW(name, field, kind) \
  Row { name, kind, [](const Limits& l) -> std::uint64_t { return l.field; } }

constexpr std::array kRows = {
    BR_LIMIT_ROW("maxTextureDimension1D", max_texture_dimension_1d, Kind::maximum),
    BR_LIMIT_ROW("maxTextureDimension2D", max_texture_dimension_2d, Kind::maximum),
    BR_LIMIT_ROW("maxTextureDimension3D", max_texture_dimension_3d, Kind::maximum),
    BR_LIMIT_ROW("maxTextureArrayLayers", max_texture_array_layers, Kind::maximum),
    BR_LIMIT_ROW("maxBindGroups", max_bind_groups, Kind::maximum),
    BR_LIMIT_ROW("maxDynamicUniformBuffersPerPipelineLayout", max_dynamic_uniform_buffers_per_pipeline_layout,
                 Kind::maximum),
    BR_LIMIT_ROW("maxDynamicStorageBuffersPerPipelineLayout", max_dynamic_storage_buffers_per_pipeline_layout,
                 Kind::maximum),
    BR_LIMIT_ROW("maxSampledTexturesPerShaderStage", max_sampled_textures_per_shader_stage, Kind::maximum),
    BR_LIMIT_ROW("maxSamplersPerShaderStage", max_samplers_per_shader_stage, Kind::maximum),
    BR_LIMIT_ROW("maxStorageBuffersPerShaderStage", max_storage_buffers_per_shader_stage, Kind::maximum),
    BR_LIMIT_ROW("maxStorageTexturesPerShaderStage", max_storage_textures_per_shader_stage, Kind::maximum),
    BR_LIMIT_ROW("maxUniformBuffersPerShaderStage", max_uniform_buffers_per_shader_stage, Kind::maximum),
    BR_LIMIT_ROW("maxUniformBufferBindingSize", max_uniform_buffer_binding_size, Kind::maximum),
    BR_LIMIT_ROW("maxStorageBufferBindingSize", max_storage_buffer_binding_size, Kind::maximum),
    BR_LIMIT_ROW("maxVertexBuffers", max_vertex_buffers, Kind::maximum),
    BR_LIMIT_ROW("maxBufferSize", max_buffer_size, Kind::maximum),
    BR_LIMIT_ROW("maxVertexAttributes", max_vertex_attributes, Kind::maximum),
    BR_LIMIT_ROW("maxVertexBufferArrayStride", max_vertex_buffer_array_stride, Kind::maximum),
    BR_LIMIT_ROW("minUniformBufferOffsetAlignment", min_uniform_buffer_offset_alignment, Kind::alignment),
    BR_LIMIT_ROW("minStorageBufferOffsetAlignment", min_storage_buffer_offset_alignment, Kind::alignment),
    BR_LIMIT_ROW("maxInterStageShaderComponents", max_inter_stage_shader_components, Kind::maximum),
    BR_LIMIT_ROW("maxColorAttachments", max_color_attachments, Kind::maximum),
    BR_LIMIT_ROW("maxComputeWorkgroupStorageSize", max_compute_workgroup_storage_size, Kind::maximum),
    BR_LIMIT_ROW("maxComputeInvocationsPerWorkgroup", max_compute_invocations_per_workgroup, Kind::maximum),
    BR_LIMIT_ROW("maxComputeWorkgroupSizeX", max_compute_workgroup_size_x, Kind::maximum),
    BR_LIMIT_ROW("maxComputeWorkgroupSizeY", max_compute_workgroup_size_y, Kind::maximum),
    BR_LIMIT_ROW("maxComputeWorkgroupSizeZ", max_compute_workgroup_size_z, Kind::maximum),
    BR_LIMIT_ROW("maxComputeWorkgroupsPerDimension", max_compute_workgroups_per_dimension, Kind::maximum),
};

#undef BR_LIMIT_ROW

}  // namespace

// The minimum an adapter must meet, not what it offers. A field added to Limits needs a value
// here, a source in limits_of and a row in kRows.
Limits required_limits() {
  Limits l;
  l.max_texture_dimension_1d = 8192;
  l.max_texture_dimension_2d = 8192;
  l.max_texture_dimension_3d = 2048;
  l.max_texture_array_layers = 256;
  l.max_bind_groups = 4;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  l.max_dynamic_storage_buffers_per_pipeline_layout = 4;
  l.max_sampled_textures_per_shader_stage = 16;
  l.max_samplers_per_shader_stage = 16;
  l.max_storage_buffers_per_shader_stage = 8;
  l.max_storage_textures_per_shader_stage = 4;
  l.max_uniform_buffers_per_shader_stage = 12;
  l.max_uniform_buffer_binding_size = 65536;
  // Zero sets no minimum: the check is "at least", so whatever the adapter reports passes.
  l.max_storage_buffer_binding_size = 0;  // the adapter's own
  l.max_vertex_buffers = 8;
  l.max_buffer_size = 0;  // the adapter's own
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 2048;
  // Offsets laid out in steps of 256 also suit an adapter that needs only 64, because Vulkan's
  // alignments are powers of two. That is why a smaller reported value passes.
  l.min_uniform_buffer_offset_alignment = 256;
  l.min_storage_buffer_offset_alignment = 256;
  l.max_inter_stage_shader_components = 60;
  l.max_color_attachments = 8;
  l.max_compute_workgroup_storage_size = 16384;
  l.max_compute_invocations_per_workgroup = 256;
  l.max_compute_workgroup_size_x = 256;
  l.max_compute_workgroup_size_y = 256;
  l.max_compute_workgroup_size_z = 64;
  l.max_compute_workgroups_per_dimension = 65535;
  return l;
}

// The buffer size comes as its own argument because VkPhysicalDeviceLimits has no such member.
Limits limits_of(const VkPhysicalDeviceLimits& v, VkDeviceSize max_buffer_size) {
  Limits l;
  l.max_texture_dimension_1d = v.maxImageDimension1D;
  l.max_texture_dimension_2d = v.maxImageDimension2D;
  l.max_texture_dimension_3d = v.maxImageDimension3D;
  l.max_texture_array_layers = v.maxImageArrayLayers;
  l.max_bind_groups = v.maxBoundDescriptorSets;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = v.maxDescriptorSetUniformBuffersDynamic;
  l.max_dynamic_storage_buffers_per_pipeline_layout = v.maxDescriptorSetStorageBuffersDynamic;
  l.max_sampled_textures_per_shader_stage = v.maxPerStageDescriptorSampledImages;
  l.max_samplers_per_shader_stage = v.maxPerStageDescriptorSamplers;
  l.max_storage_buffers_per_shader_stage = v.maxPerStageDescriptorStorageBuffers;
  l.max_storage_textures_per_shader_stage = v.maxPerStageDescriptorStorageImages;
  l.max_uniform_buffers_per_shader_stage = v.maxPerStageDescriptorUniformBuffers;
  l.max_uniform_buffer_binding_size = v.maxUniformBufferRange;
  l.max_storage_buffer_binding_size = v.maxStorageBufferRange;
  l.max_vertex_buffers = v.maxVertexInputBindings;
  l.max_buffer_size = max_buffer_size;
  l.max_vertex_attributes = v.maxVertexInputAttributes;
  l.max_vertex_buffer_array_stride = v.maxVertexInputBindingStride;
  l.min_uniform_buffer_offset_alignment = v.minUniformBufferOffsetAlignment;
  l.min_storage_buffer_offset_alignment = v.minStorageBufferOffsetAlignment;
  // A value passed between the stages must fit both the vertex output and the fragment input, so
  // the tighter one counts: 128 and 112 give 112.
  l.max_inter_stage_shader_components = std::min(v.maxVertexOutputComponents, v.maxFragmentInputComponents);
  l.max_color_attachments = v.maxColorAttachments;
  l.max_compute_workgroup_storage_size = v.maxComputeSharedMemorySize;
  l.max_compute_invocations_per_workgroup = v.maxComputeWorkGroupInvocations;
  l.max_compute_workgroup_size_x = v.maxComputeWorkGroupSize[0];
  l.max_compute_workgroup_size_y = v.maxComputeWorkGroupSize[1];
  l.max_compute_workgroup_size_z = v.maxComputeWorkGroupSize[2];
  // One number has to hold for all three axes, so the smallest is taken: 65535, 65535 and 100000
  // give 65535.
  l.max_compute_workgroups_per_dimension =
      std::min({v.maxComputeWorkGroupCount[0], v.maxComputeWorkGroupCount[1], v.maxComputeWorkGroupCount[2]});
  return l;
}

// Stops at the first shortfall in table order, so later ones go unreported; nothing is returned
// when each row is met. The name refers to a string literal and outlives the call.
std::optional<std::string_view> first_unmet_limit(const Limits& available) {
  const Limits required = required_limits();
  for (const Row& row : kRows) {
    const std::uint64_t need = row.read(required);
    const std::uint64_t have = row.read(available);
    // With 4096 for maxTextureDimension2D, 4096 >= 8192 fails and that name is returned. With 64
    // for minUniformBufferOffsetAlignment, 64 <= 256 holds and the loop goes on. Equal values pass
    // in both directions.
    const bool met = row.kind == Kind::maximum ? have >= need : have <= need;
    if (!met) return row.name;
  }
  return std::nullopt;
}

std::string to_debug_string(const Limits& limits) {
  std::string out = "Limits { ";
  bool first = true;
  for (const Row& row : kRows) {
    // The separator goes before each entry but the first, so no comma trails: "Limits {
    // maxTextureDimension1D: 8192, maxTextureDimension2D: 8192, " and so on.
    out += fmt::format("{}{}: {}", first ? "" : ", ", row.name, row.read(limits));
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace hal::gpu
