/*
 * Brings up a Vulkan device for tests, runs single compute shaders on it and reads their buffers
 * back, and offers an offscreen texture in place of a window's frame. The harness installs its
 * systems in a fixed order, backend source, instance, adapter poll, then device, since each step
 * relies on the one before. A run records a kernel's dispatch into an encoder, submits it and
 * waits for the GPU. Whatever recorded commands use is handed to the encoder to keep, so the
 * caller may drop its own references early. Validation messages gather in a shared log and become
 * test failures at teardown.
 */
#include "game/client/graphics/testing/gpu_harness.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/vulkan_backend.h"
#include "game/hal/settings/gpu_adapter_list.h"

namespace graphics::testing {

namespace {
// Upper bound for idle waits and read-backs, so that a hung GPU ends in a failed expectation.
constexpr auto kWait = std::chrono::seconds(60);
}

// --- OffscreenSurface -------------------------------------------------------------------------------------------

OffscreenSurface::OffscreenSurface(framework::ContextHandle, Dependencies dependencies)
    : dependencies_(dependencies) {
  // Reads dependencies_, so it has to come after the initialiser list, and uses the size the
  // members start with.
  create_frame();
}

// Replaces both texture and view, so a view fetched earlier no longer shows the current frame.
// Resize before recording, not between recording and submit: submit transitions whichever texture
// is current then.
void OffscreenSurface::resize_frame(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  create_frame();
}

void OffscreenSurface::create_frame() {
  hal::gpu::Device& device = dependencies_.get<hal::gpu::GpuDevice>()->device();
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Offscreen frame";
  descriptor.width = width_;
  descriptor.height = height_;
  descriptor.format = VK_FORMAT_R8G8B8A8_SRGB;
  descriptor.usage = hal::gpu::kTextureRenderAttachment | hal::gpu::kTextureBinding;
  texture_ = device.create_texture(descriptor);
  view_ = device.create_view(texture_, VK_FORMAT_R8G8B8A8_SRGB);
}

// Wraps the caller's commands in two layout changes and sends everything as one submission.
// Between submissions the frame rests in GENERAL; the commands find it in COLOR_ATTACHMENT_OPTIMAL
// and must leave it so, because the closing transition names that as its old layout.
void OffscreenSurface::submit(std::vector<hal::gpu::CommandBuffer> commands) {
  hal::gpu::Device& device = dependencies_.get<hal::gpu::GpuDevice>()->device();
  auto layout = [&](VkImageLayout from, VkImageLayout to) {
    hal::gpu::CommandEncoder encoder = device.create_command_encoder("Offscreen frame layout");
    hal::gpu::transition(encoder.vk_command_buffer(), texture_.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, from, to);
    // A resize may drop texture_ while these commands are still pending; this reference keeps the
    // image alive for them.
    encoder.keep(texture_.object());
    return encoder.finish();
  };
  std::vector<hal::gpu::CommandBuffer> all;
  all.push_back(layout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  for (auto& buffer : commands) all.push_back(std::move(buffer));
  all.push_back(layout(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL));
  dependencies_.get<hal::gpu::GpuDevice>()->queue().submit(std::move(all));
  // Counts calls, not command buffers: three buffers passed at once add one.
  ++submissions_;
}

// --- ComputeKernel ----------------------------------------------------------------------------------------------

struct ComputeKernel::Objects {
  VkDevice device = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Vulkan ignores null handles in these calls, so members that were never created do no harm. The
  // device itself must be set, which is why the constructor assigns it first.
  ~Objects() {
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    vkDestroyShaderModule(device, module, nullptr);
  }
};

// Builds the pipeline for one shader whose resources all sit in descriptor set 0, where position i
// in the list gives the type of binding i. The list is moved into bindings_, so the body must not
// read the parameter.
ComputeKernel::ComputeKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
                             std::vector<VkDescriptorType> bindings)
    : objects_(std::make_shared<Objects>()), bindings_(std::move(bindings)) {
  Objects& o = *objects_;
  o.device = device.vk_device();
  auto module_info = hal::gpu::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // Vulkan wants bytes here, not 32-bit words: a module of 100 words has a codeSize of 400.
  module_info.codeSize = spirv.size_bytes();
  module_info.pCode = spirv.data();
  BR_ASSERT(vkCreateShaderModule(o.device, &module_info, nullptr, &o.module) == VK_SUCCESS,
            "Test kernel: shader module refused.");

  std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
  for (std::uint32_t i = 0; i < bindings_.size(); ++i)
    layout_bindings.push_back({i, bindings_[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  auto set_info = hal::gpu::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
  set_info.pBindings = layout_bindings.data();
  BR_ASSERT(vkCreateDescriptorSetLayout(o.device, &set_info, nullptr, &o.set_layout) == VK_SUCCESS,
            "Test kernel: descriptor set layout refused.");

  auto layout_info = hal::gpu::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &o.set_layout;
  BR_ASSERT(vkCreatePipelineLayout(o.device, &layout_info, nullptr, &o.layout) == VK_SUCCESS,
            "Test kernel: pipeline layout refused.");

  auto pipeline_info = hal::gpu::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  // The stage is a struct nested in the pipeline info, so it needs its own structure type besides
  // the outer one.
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = o.module;
  // The shader's entry point must have exactly this name, or pipeline creation is invalid.
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = o.layout;
  BR_ASSERT(vkCreateComputePipelines(o.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &o.pipeline) ==
                VK_SUCCESS,
            "Test kernel: compute pipeline refused.");
}

// Gives up only this kernel's reference. Encoders that recorded a dispatch hold objects_ too, so
// the pipeline can outlive the kernel.
ComputeKernel::~ComputeKernel() = default;

namespace {

// One dispatch's descriptor pool, destroyed when the GPU has run the commands that use its set.
struct DispatchPool {
  VkDevice device;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // Destroying the pool also frees the set allocated from it, so the set is not freed separately.
  ~DispatchPool() { vkDestroyDescriptorPool(device, pool, nullptr); }
};

}  // namespace

// Only records; the caller submits. Each call gets a descriptor set of its own, so one kernel can
// be recorded several times with different resources without rewriting a set that earlier commands
// use.
void ComputeKernel::dispatch(hal::gpu::CommandEncoder& encoder, const std::vector<Resource>& resources,
                             glm::uvec3 groups) const {
  BR_ASSERT(resources.size() == bindings_.size(), "Test kernel: one resource per binding.");
  const Objects& o = *objects_;
  auto pool = std::make_shared<DispatchPool>(DispatchPool{o.device});
  std::vector<VkDescriptorPoolSize> sizes;
  // Entries of the same type add up, so two storage buffers may appear as two entries of one
  // descriptor each.
  for (VkDescriptorType type : bindings_) sizes.push_back({type, 1});
  auto pool_info = hal::gpu::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pool_info.pPoolSizes = sizes.data();
  BR_ASSERT(vkCreateDescriptorPool(o.device, &pool_info, nullptr, &pool->pool) == VK_SUCCESS,
            "Test kernel: descriptor pool refused.");
  auto allocate = hal::gpu::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = pool->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &o.set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  BR_ASSERT(vkAllocateDescriptorSets(o.device, &allocate, &set) == VK_SUCCESS, "Test kernel: no descriptor set.");

  // Sized in full up front because the writes keep pointers to the elements; growing the vectors
  // in the loop could move them before vkUpdateDescriptorSets reads them.
  std::vector<VkDescriptorBufferInfo> buffer_infos(resources.size());
  std::vector<VkDescriptorImageInfo> image_infos(resources.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t i = 0; i < resources.size(); ++i) {
    auto write = hal::gpu::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = bindings_[i];
    // The binding's type decides which half of the resource is read, the buffer or the view.
    // Everything that is not a storage or uniform buffer is bound as an image without a sampler,
    // and that image must be in GENERAL when the dispatch runs.
    if (bindings_[i] == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || bindings_[i] == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      buffer_infos[i] = {resources[i].buffer.vk_buffer(), 0, VK_WHOLE_SIZE};
      write.pBufferInfo = &buffer_infos[i];
      encoder.keep(resources[i].buffer.object());
    } else {
      image_infos[i] = {VK_NULL_HANDLE, resources[i].view.vk_view(), VK_IMAGE_LAYOUT_GENERAL};
      write.pImageInfo = &image_infos[i];
      encoder.keep(resources[i].view.object());
    }
    writes.push_back(write);
  }
  // Has to happen before the set is bound, since updating a bound set would invalidate the command
  // buffer.
  vkUpdateDescriptorSets(o.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

  const VkCommandBuffer commands = encoder.vk_command_buffer();
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, o.pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, o.layout, 0, 1, &set, 0, nullptr);
  // These are workgroup counts; the shader's local size multiplies them into invocations.
  vkCmdDispatch(commands, groups.x, groups.y, groups.z);
  // Without this the pool would be destroyed on return, before the commands are even submitted.
  encoder.keep(pool);
  encoder.keep(objects_);
}

// --- GpuHarness -------------------------------------------------------------------------------------------------

GpuHarness::GpuHarness() : log_(std::make_shared<hal::gpu::testing::MessageLog>()) {
  context_.emplace();
  framework::Context& context = *context_;
  context.flush(framework::InstallSystem::of<hal::gpu::GpuBackendSource>());
  // The factory holds its own reference to the log and does not depend on the harness object. It
  // is set before GpuInstance is installed below.
  context.get_mut<hal::gpu::GpuBackendSource>()->set_factory([log = log_] {
    auto backend = hal::gpu::create_vulkan_backend(hal::gpu::testing::validated_options(log));
    if (!backend) base::fatal("Test GPU: " + backend.error());
    return std::move(backend).value();
  });
  context.flush(framework::InstallSystem::of<hal::gpu::GpuInstance>());
  // Enumeration, then the device request; each completes on a poll.
  for (int polls = 0; !context.get_mut<hal::GpuAdapterList>()->poll(); ++polls) {
    // Eight unsuccessful polls are tolerated; the ninth stops the test run instead of looping
    // forever.
    BR_ASSERT(polls < 8, "Test GPU: lavapipe did not deliver a device.");
    context.run();
  }
  context.flush(framework::InstallSystem::of<hal::gpu::GpuDevice>());
}

// The order matters: the GPU goes idle, then the context is torn down, and only then is the log
// read, so messages raised by the teardown count too. Any message fails the test, even if its
// computed values were right.
GpuHarness::~GpuHarness() {
  EXPECT_TRUE(device().wait_idle(kWait)) << "the GPU did not go idle";
  context_.reset();
  for (const std::string& message : log_->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
}

hal::gpu::Device& GpuHarness::device() { return context_->get<hal::gpu::GpuDevice>()->device(); }
hal::gpu::Queue GpuHarness::queue() { return context_->get<hal::gpu::GpuDevice>()->queue(); }

// Blocks until the GPU is idle, so outputs can be read straight afterwards and a later run sees
// this one's results.
void GpuHarness::run(const ComputeKernel& kernel, const std::vector<ComputeKernel::Resource>& resources,
                     glm::uvec3 groups) {
  hal::gpu::CommandEncoder encoder = device().create_command_encoder("Test kernel");
  kernel.dispatch(encoder, resources, groups);
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  queue().submit(std::move(commands));
  EXPECT_TRUE(device().wait_idle(kWait)) << "the kernel did not finish";
}

hal::gpu::Buffer GpuHarness::upload(std::span<const std::byte> bytes, std::uint32_t usage) {
  // Vulkan forbids buffers of size zero, so empty input still gets four bytes, which are left
  // unwritten.
  hal::gpu::Buffer buffer = device().create_buffer("Test input", std::max<std::size_t>(bytes.size(), 4), usage);
  if (!bytes.empty()) queue().write_buffer(buffer, 0, bytes);
  return buffer;
}

// Reads the whole buffer. A failure is recorded as a test failure and yields an empty vector, so
// callers that index the result should check its size first.
std::vector<std::byte> GpuHarness::read(const hal::gpu::Buffer& buffer) {
  auto bytes = device().read_buffer(buffer, 0, buffer.size(), kWait);
  EXPECT_TRUE(bytes.has_value()) << "read-back failed";
  return bytes ? std::move(bytes).value() : std::vector<std::byte>{};
}

}  // namespace graphics::testing
