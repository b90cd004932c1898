/*
 * Draws the rendered colour image over a target with one full-screen triangle, optionally
 * antialiased. upscale_instance decides whether that draw is needed and which variant it takes,
 * and its number travels through record to the shaders as the instance index. The constructor
 * builds what stays fixed for one target format, while bind builds the part that depends on the
 * colour image, so bind must run before the first record. Both parts are shared with each encoder
 * that records them, which lets them be replaced or dropped while commands still use them.
 */
#include "game/client/graphics/pass/upscale/upscale_fxaa_pass.h"

#include "base/fatal.h"
#include "game/client/graphics/debug_label.h"
#include "game/client/graphics/full_screen_pipeline.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"
#include "graphics_upscale_shaders.h"

namespace graphics::pass::upscale {

bool straight_to_swapchain(scene::RenderSize render, WindowSize window, bool antialiasing) {
  return ray_marched::straight_to_swapchain(render.width, render.height, window.width, window.height, antialiasing);
}

// Returns nullopt when the image goes straight to the swapchain and there is nothing to draw;
// otherwise 1 selects antialiasing and 0 plain scaling.
std::optional<std::uint32_t> upscale_instance(scene::RenderSize render, WindowSize window, bool antialiasing) {
  if (straight_to_swapchain(render, window, antialiasing)) return std::nullopt;
  return antialiasing ? 1u : 0u;
}

namespace {

constexpr const char* kPipelineLabel = "Upscale/FXAA pipeline";
constexpr const char* kBindGroupLabel = "Upscale/FXAA bind group";

template <class Handle>
void label(const hal::gpu::Device& device, VkObjectType type, Handle handle, const char* text) {
  // The cast accepts handles that are pointers as well as those Vulkan defines as 64-bit integers
  // on 32-bit platforms.
  device.core()->name(type, reinterpret_cast<std::uint64_t>(handle), text);
}

}  // namespace

// Holds the raw device handle without owning it, so the device must outlive the last holder, which
// may be an encoder rather than the pipeline.
struct UpscaleFxaaPipeline::Objects {
  VkDevice device = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  DebugLabels labels;
  ~Objects() {
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    vkDestroySampler(device, sampler, nullptr);
  }
};

// A descriptor set of its own pool, and the view it names, alive while any recorded command uses them.
struct UpscaleFxaaPipeline::BindGroup {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  hal::gpu::TextureView view;
  // Destroying the pool also frees its set, so the set needs no call of its own.
  ~BindGroup() { vkDestroyDescriptorPool(device, pool, nullptr); }
};

// The format is baked into the pipeline, so every target view later passed to record must have it.
UpscaleFxaaPipeline::UpscaleFxaaPipeline(hal::gpu::Device& device, VkFormat format)
    : objects_(std::make_shared<Objects>()) {
  Objects& o = *objects_;
  // Set before anything is created, because the destructor passes it to each destroy call.
  o.device = device.vk_device();
  o.labels = DebugLabels(device);

  // Nearest texels, edges repeated: the antialiasing taps beyond the border read the border.
  auto sampler_info = hal::gpu::vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  sampler_info.magFilter = VK_FILTER_NEAREST;
  sampler_info.minFilter = VK_FILTER_NEAREST;
  sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.minLod = 0.0f;
  sampler_info.maxLod = 32.0f;
  sampler_info.maxAnisotropy = 1.0f;
  BR_ASSERT(vkCreateSampler(o.device, &sampler_info, nullptr, &o.sampler) == VK_SUCCESS,
            "Upscale/FXAA sampler was refused.");
  label(device, VK_OBJECT_TYPE_SAMPLER, o.sampler, "Upscale/FXAA sampler");

  // These binding numbers must agree with the writes in bind: 0 is the image, 1 the sampler.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
  };
  const FullScreenLayouts layouts = create_full_screen_layouts(device, bindings, "Upscale/FXAA bind group layout",
                                                            "Upscale/FXAA pipeline layout");
  o.set_layout = layouts.set_layout;
  o.layout = layouts.layout;

  FullScreenPipelineInfo pipeline{};
  pipeline.vertex_spirv = shaders::upscale_fxaa_vert;
  pipeline.fragment_spirv = shaders::upscale_fxaa_frag;
  pipeline.layout = o.layout;
  pipeline.format = format;
  pipeline.shader_label = "Upscale/FXAA shader";
  pipeline.pipeline_label = kPipelineLabel;
  o.pipeline = create_full_screen_pipeline(device, pipeline);
}

UpscaleFxaaPipeline::~UpscaleFxaaPipeline() = default;

// Makes a fresh set instead of updating the old one, since a set must not be rewritten while
// pending commands use it. Call it again whenever the colour image's view changes.
void UpscaleFxaaPipeline::bind(hal::gpu::Device& device, const hal::gpu::TextureView& color_output) {
  auto group = std::make_shared<BindGroup>();
  group->device = objects_->device;
  group->view = color_output;
  // Room for exactly one set: one descriptor for each of the layout's two bindings.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
  auto pool_info = hal::gpu::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = sizes;
  BR_ASSERT(vkCreateDescriptorPool(group->device, &pool_info, nullptr, &group->pool) == VK_SUCCESS,
            "Upscale/FXAA bind group was refused.");
  auto allocate = hal::gpu::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = group->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &objects_->set_layout;
  BR_ASSERT(vkAllocateDescriptorSets(group->device, &allocate, &group->set) == VK_SUCCESS,
            "Upscale/FXAA bind group was refused.");
  label(device, VK_OBJECT_TYPE_DESCRIPTOR_SET, group->set, kBindGroupLabel);

  // No layout transition happens here, so the image must be in the general layout when the draw
  // samples it. The sampler field stays null because a sampled-image descriptor ignores it.
  const VkDescriptorImageInfo image{VK_NULL_HANDLE, color_output.vk_view(), VK_IMAGE_LAYOUT_GENERAL};
  const VkDescriptorImageInfo sampler{objects_->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet writes[2] = {};
  // The index doubles as the binding number, so writes[0] must describe the image and writes[1]
  // the sampler.
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = group->set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
  }
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[0].pImageInfo = &image;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  writes[1].pImageInfo = &sampler;
  vkUpdateDescriptorSets(group->device, 2, writes, 0, nullptr);
  // Drops only this object's share of the previous group; an encoder that kept it still holds the
  // old pool and view.
  bind_group_ = std::move(group);
}

// Needs a group from an earlier bind and must not be called inside another rendering scope. It
// records no barriers: the caller has to have the target in the colour attachment layout and the
// colour image's writes finished and visible.
void UpscaleFxaaPipeline::record(hal::gpu::CommandEncoder& encoder, VkImageView target, VkExtent2D extent,
                                 std::uint32_t instance) const {
  const VkCommandBuffer commands = encoder.vk_command_buffer();
  auto colour = hal::gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
  colour.imageView = target;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  auto rendering = hal::gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
  rendering.renderArea = {{0, 0}, extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  objects_->labels.begin(commands, kPassLabel);
  vkCmdBeginRendering(commands, &rendering);
  // Viewport and scissor come from the extent on each call, so a resized target needs no new
  // pipeline.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  vkCmdSetScissor(commands, 0, 1, &scissor);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->layout, 0, 1, &bind_group_->set, 0,
                          nullptr);
  // Three vertices and one instance, with the variant as first instance. Vulkan includes that in
  // gl_InstanceIndex, so passing 1 gives the vertex shader index 1, without a push constant or
  // second pipeline.
  vkCmdDraw(commands, 3, 1, 0, instance);
  vkCmdEndRendering(commands);
  objects_->labels.end(commands);
  // The observer is optional and gets the same draw, but with its numbers ordered first vertex,
  // vertex count, first instance, instance count, unlike vkCmdDraw.
  if (hal::gpu::CommandObserver* observer = encoder.observer()) {
    observer->begin_pass(kPassLabel, target);
    observer->draw({kPipelineLabel, {kBindGroupLabel}, {}}, 0, 3, instance, 1);
    observer->end_pass();
  }
  // The command buffer holds only raw handles, so the encoder takes shares of their owners;
  // otherwise a later bind could destroy the set before the commands have run.
  encoder.keep(objects_);
  encoder.keep(bind_group_);
  encoder.keep(bind_group_->view.object());
}

}  // namespace graphics::pass::upscale
