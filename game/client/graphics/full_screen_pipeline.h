#pragma once
// The graphics pipeline of a full-screen pass: one triangle strip whose vertices come from gl_VertexIndex (no vertex
// input), drawn into one colour attachment of the given format with dynamic rendering, no culling, no blending, and
// the viewport and scissor set while recording. The composite and the upscale pass differ only in their shaders,
// layout and target format.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>

#include "game/hal/gpu/device.h"

namespace graphics {

struct FullScreenPipelineInfo {
  std::span<const std::uint32_t> vertex_spirv;
  std::span<const std::uint32_t> fragment_spirv;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  const char* shader_label = "";    // names both shader modules
  const char* pipeline_label = "";  // names the pipeline; a refusal stops with "<label> was refused."
};

VkPipeline create_full_screen_pipeline(const hal::gpu::Device& device, const FullScreenPipelineInfo& info);

// A full-screen pass reads one descriptor set: its layout and the pipeline layout of that set alone. The caller owns
// and destroys both.
struct FullScreenLayouts {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
};
// `set_layout_label` names the set layout; a refusal stops with "<label> was refused." (`layout_label` for the
// pipeline layout).
FullScreenLayouts create_full_screen_layouts(const hal::gpu::Device& device,
                                             std::span<const VkDescriptorSetLayoutBinding> bindings,
                                             const char* set_layout_label, const char* layout_label);

}  // namespace graphics
