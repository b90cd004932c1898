#pragma once
// The GUI toolkit's Vulkan painter, set up for one colour format: a render pass of its own that loads and stores
// the target (the frame drawn so far stays underneath), a descriptor pool for the font atlas, which is uploaded
// once at construction. The toolkit keeps one set of vertex and index buffers per frame in flight and rewrites a
// set two frames later; paint() first waits (bounded) for the frame that last used the set it is about to rewrite.
// Works on the GUI context current when it is made, used and dropped.

#include <cstdint>
#include <deque>
#include <memory>

#include <imgui.h>
#include <vulkan/vulkan.h>

#include "game/client/graphics/debug_label.h"
#include "game/client/graphics/render_encoder.h"
#include "game/hal/gpu/device.h"

namespace graphics::ui_overlay {

// Frames the painter's buffers rotate through: the window surface's frames in flight.
inline constexpr std::uint32_t kGuiFramesInFlight = 2;

// An 8-bit sRGB-encoded channel as the 8-bit linear value.
std::uint8_t srgb_to_linear(std::uint8_t encoded);
// The painter writes vertex colours as they are; on an sRGB target the hardware would encode them once more, so
// there they are made linear first (alpha stays).
void linearise_vertex_colours(ImDrawData& draw_data);
bool is_srgb(VkFormat format);

class GuiPainter {
 public:
  GuiPainter(std::shared_ptr<hal::gpu::Device> device, VkFormat format);
  ~GuiPainter();
  GuiPainter(const GuiPainter&) = delete;
  GuiPainter& operator=(const GuiPainter&) = delete;

  // Records one render pass on `target` (colour-attachment layout, `extent` large) painting `draw_data` laid out
  // for a `window` pixels large at `pixels_per_point`. False when the GPU did not finish an earlier frame in time
  // (nothing is painted then).
  bool paint(hal::gpu::CommandEncoder& encoder, ImDrawData& draw_data, VkImageView target, VkExtent2D extent,
             WindowSize window, float pixels_per_point);

 private:
  std::shared_ptr<hal::gpu::Device> device_;
  VkFormat format_;
  DebugLabels labels_;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  bool initialised_ = false;
  std::deque<std::uint64_t> recent_;  // the last submission seen by each of the latest paints
};

}  // namespace graphics::ui_overlay
