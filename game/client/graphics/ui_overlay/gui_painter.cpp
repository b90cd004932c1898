/*
 * Draws ImGui's output over an already rendered image, using ImGui's Vulkan backend inside a
 * render pass that keeps the existing pixels. Construction builds the pass, the descriptor pool
 * and the backend, then uploads the font atlas and waits for it. Each paint first waits until the
 * GPU has finished with the vertex buffers the backend will reuse, then adjusts the draw data and
 * records into the caller's encoder. The caller submits that encoder, and must do so before the
 * next paint for the wait to cover it. Destruction waits for the GPU before releasing these
 * objects.
 */
#include "game/client/graphics/ui_overlay/gui_painter.h"

#include <array>
#include <chrono>
#include <cmath>

#include <backends/imgui_impl_vulkan.h>

#include "base/fatal.h"
#include "base/log.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics::ui_overlay {

namespace {

constexpr const char* kTarget = "graphics::ui_overlay";
// Bounds each wait for the GPU, so a stalled device leads to a logged error instead of a hang.
constexpr auto kWait = std::chrono::seconds(10);

// The backend calls this with the results of its own Vulkan calls; a failure is logged and
// execution continues.
void check_result(VkResult result) {
  if (result != VK_SUCCESS) logging::error(kTarget, "GUI painter: a Vulkan call failed with {}", static_cast<int>(result));
}

// The 256 linear values of the sRGB-encoded bytes, rounded to the nearest byte.
const std::array<std::uint8_t, 256>& linear_table() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> values{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      // The sRGB curve is linear near black and a power above it. Byte 128 gives about 0.216 and
      // so 55, while bytes 0 to 6 all round to 0.
      const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
      values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(linear * 255.0));
    }
    return values;
  }();
  return table;
}

// A framebuffer of one frame's target, destroyed when the GPU has run the frame.
struct Framebuffer {
  VkDevice device = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  ~Framebuffer() { vkDestroyFramebuffer(device, framebuffer, nullptr); }
};

}  // namespace

std::uint8_t srgb_to_linear(std::uint8_t encoded) { return linear_table()[encoded]; }

// Overwrites the colours in place, so it must run once per set of draw data: a second pass would
// turn 128 into 55 and then into 10. Walking the vertices rather than the indices converts a
// shared vertex only once.
void linearise_vertex_colours(ImDrawData& draw_data) {
  const auto& table = linear_table();
  for (int n = 0; n < draw_data.CmdListsCount; ++n) {
    ImVector<ImDrawVert>& vertices = draw_data.CmdLists[n]->VtxBuffer;
    for (ImDrawVert& vertex : vertices) {
      const ImU32 c = vertex.col;
      const ImU32 r = table[(c >> IM_COL32_R_SHIFT) & 0xFF];
      const ImU32 g = table[(c >> IM_COL32_G_SHIFT) & 0xFF];
      const ImU32 b = table[(c >> IM_COL32_B_SHIFT) & 0xFF];
      vertex.col = (r << IM_COL32_R_SHIFT) | (g << IM_COL32_G_SHIFT) | (b << IM_COL32_B_SHIFT) |
                   (c & (ImU32{0xFF} << IM_COL32_A_SHIFT));
    }
  }
}

// Any format not listed counts as not sRGB, and paint then leaves the vertex colours encoded.
bool is_srgb(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
      return true;
    default:
      return false;
  }
}

// The current ImGui context must already hold its fonts, since the backend attaches to that
// context and the atlas is uploaded here.
GuiPainter::GuiPainter(std::shared_ptr<hal::gpu::Device> device, VkFormat format)
    : device_(std::move(device)), format_(format), labels_(*device_) {
  const VkDevice vk_device = device_->vk_device();

  VkAttachmentDescription attachment{};
  attachment.format = format_;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  // Loading keeps the picture beneath the GUI; clearing would erase it.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Equal initial and final layouts mean that the pass changes none: the target must arrive as a
  // colour attachment and leaves as one.
  attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour;
  auto pass_info = hal::gpu::vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  pass_info.attachmentCount = 1;
  pass_info.pAttachments = &attachment;
  pass_info.subpassCount = 1;
  pass_info.pSubpasses = &subpass;
  BR_ASSERT(vkCreateRenderPass(vk_device, &pass_info, nullptr, &render_pass_) == VK_SUCCESS,
            "GUI render pass was refused.");
  device_->core()->name(VK_OBJECT_TYPE_RENDER_PASS, reinterpret_cast<std::uint64_t>(render_pass_), "GUI render pass");

  // Room for a single image descriptor, which the font atlas takes. Registering another texture
  // with the backend would need a larger pool.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  auto pool_info = hal::gpu::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  BR_ASSERT(vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool_) == VK_SUCCESS,
            "GUI descriptor pool was refused.");

  ImGui_ImplVulkan_InitInfo init{};
  init.Instance = device_->core()->instance;
  init.PhysicalDevice = device_->vk_physical_device();
  init.Device = vk_device;
  init.QueueFamily = device_->queue_family();
  init.Queue = device_->queue().vk_queue();
  init.DescriptorPool = pool_;
  init.Subpass = 0;
  init.MinImageCount = kGuiFramesInFlight;
  // The backend cycles through this many vertex and index buffer sets, and the wait in paint
  // counts on the same number.
  init.ImageCount = kGuiFramesInFlight;
  init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  init.CheckVkResultFn = &check_result;
  BR_ASSERT(ImGui_ImplVulkan_Init(&init, render_pass_), "GUI painter could not be set up.");
  initialised_ = true;

  // The font atlas, once, through a command buffer of its own.
  hal::gpu::CommandEncoder encoder = device_->create_command_encoder("GUI font upload");
  ImGui_ImplVulkan_CreateFontsTexture(encoder.vk_command_buffer());
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  device_->queue().submit(std::move(commands));
  // The staging memory may be freed only after the copy has run. On a timeout it is kept, and
  // construction still goes on.
  if (device_->wait_submission(device_->last_submission(), kWait)) {
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  } else {
    logging::error(kTarget, "The GUI font atlas upload did not finish in time.");
  }
}

GuiPainter::~GuiPainter() {
  // The toolkit destroys its buffers and pipeline at once: the GPU must be done with them.
  if (!device_->wait_idle(kWait)) logging::error(kTarget, "The GPU did not finish the GUI's frames in time.");
  // The backend goes first, while the pool and render pass it was given still exist.
  if (initialised_) ImGui_ImplVulkan_Shutdown();
  vkDestroyDescriptorPool(device_->vk_device(), pool_, nullptr);
  vkDestroyRenderPass(device_->vk_device(), render_pass_, nullptr);
}

// The encoder must be outside a render pass, and `target` must have the format given at
// construction. `extent` is the target's size in pixels. On false, nothing has been recorded.
bool GuiPainter::paint(hal::gpu::CommandEncoder& encoder, ImDrawData& draw_data, VkImageView target,
                       VkExtent2D extent, WindowSize window, float pixels_per_point) {
  // The buffer set about to be rewritten was last used kGuiFramesInFlight paints ago; every submission made before
  // the paint after that one includes it.
  if (recent_.size() == kGuiFramesInFlight - 1) {
    const std::uint64_t submission = recent_.front();
    recent_.pop_front();
    if (!device_->wait_submission(submission, kWait)) {
      logging::error(kTarget, "The GPU did not finish an earlier GUI frame in time; this frame has no GUI.");
      return false;
    }
  }
  // This frame is not submitted yet, so the number noted covers the paints before it, not this
  // one.
  recent_.push_back(device_->last_submission());

  // The screen of this frame: the window's size at its scale factor.
  const float scale = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  // Size in points times the framebuffer scale gives pixels again; for a 0 x 0 window the backend
  // draws nothing.
  draw_data.DisplaySize = ImVec2(static_cast<float>(window.width) / scale, static_cast<float>(window.height) / scale);
  draw_data.FramebufferScale = ImVec2(scale, scale);
  // An sRGB target encodes on write, so colours that are already encoded would come out too bright
  // without this step.
  if (is_srgb(format_)) linearise_vertex_colours(draw_data);

  // Shared ownership lets the encoder hold the framebuffer after this function returns.
  auto framebuffer = std::make_shared<Framebuffer>();
  framebuffer->device = device_->vk_device();
  auto framebuffer_info = hal::gpu::vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  framebuffer_info.renderPass = render_pass_;
  framebuffer_info.attachmentCount = 1;
  framebuffer_info.pAttachments = &target;
  framebuffer_info.width = extent.width;
  framebuffer_info.height = extent.height;
  framebuffer_info.layers = 1;
  BR_ASSERT(vkCreateFramebuffer(framebuffer->device, &framebuffer_info, nullptr, &framebuffer->framebuffer) ==
                VK_SUCCESS,
            "GUI framebuffer was refused.");

  const VkCommandBuffer commands = encoder.vk_command_buffer();
  auto begin = hal::gpu::vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  begin.renderPass = render_pass_;
  begin.framebuffer = framebuffer->framebuffer;
  begin.renderArea = {{0, 0}, extent};
  labels_.begin(commands, "GUI overlay pass");
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(&draw_data, commands);
  vkCmdEndRenderPass(commands);
  labels_.end(commands);
  // Must follow the last use of `framebuffer` here, because the move empties it. Letting it die on
  // return would destroy an object the recorded commands still refer to.
  encoder.keep(std::move(framebuffer));
  return true;
}

}  // namespace graphics::ui_overlay
