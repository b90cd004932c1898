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

}  // namespace graphics
