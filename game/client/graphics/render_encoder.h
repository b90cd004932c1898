#pragma once
// The one command encoder into which the whole frame is recorded ("Render encoder"), and the renderer's way to the
// window surface: its size, the held frame's view, the colour-target format and the scale factor.
//
//   auto encoder = render_encoder->borrow();        // one borrower at a time
//   ... record into encoder->vk_command_buffer() ...
//   encoder->barrier();                              // between passes: every earlier command before every later one
//
// Vulkan leaves ordering to the recorder. Releasing a borrow records a full barrier, so whatever one borrower
// recorded happens before anything a later one records. Within one borrow, a pass puts barrier() between dependent
// dispatches, before indirect dispatches and between compute and fragment work, and moves images between the
// attachment and sampled layouts with hal::gpu::transition.
//
// On FrameSubmit a fresh encoder takes the place of the current one, then the finished one is submitted through the
// surface, which orders it against the frame's acquire and present. Dropping the system drops the current encoder
// unsubmitted.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/fatal.h"
#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_device.h"

namespace graphics {

inline constexpr const char* kEncoderLabel = "Render encoder";
inline constexpr const char* kEncoderBorrowedTwice = "Encoder was borrowed more than once at a time.";
inline constexpr const char* kNoSurfaceView = "Could not get surface view from swapchain.";

struct WindowSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const WindowSize&) const = default;
};

// The held frame's view, valid while the surface stays borrowed by this guard.
template <class Surface>
struct SurfaceView {
  framework::Ref<Surface> surface;
  VkImageView view;
  VkImage image;
};

template <class Surface>
class BasicRenderEncoder {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<Surface>, framework::Shared<hal::gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicRenderEncoder::on_frame_submit); }

  BasicRenderEncoder(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies), encoder_(create()) {}

  // The encoder, until the guard goes. A second borrow meanwhile stops with kEncoderBorrowedTwice.
  class Borrow {
   public:
    explicit Borrow(const BasicRenderEncoder& owner) : owner_(&owner) {
      bool expected = false;
      BR_ASSERT(owner.borrowed_.compare_exchange_strong(expected, true), kEncoderBorrowedTwice);
    }
    Borrow(Borrow&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
      if (owner_ == nullptr) return;
      owner_->encoder_->barrier();
      owner_->borrowed_.store(false);
    }
    hal::gpu::CommandEncoder& operator*() const { return *owner_->encoder_; }
    hal::gpu::CommandEncoder* operator->() const { return &*owner_->encoder_; }

   private:
    const BasicRenderEncoder* owner_;
  };
  Borrow borrow() const { return Borrow(*this); }
  bool borrowed() const { return borrowed_.load(); }

  void on_frame_submit(const FrameSubmit&) {
    hal::gpu::CommandEncoder finished = std::move(*encoder_);
    encoder_.emplace(create());
    borrowed_.store(false);
    std::vector<hal::gpu::CommandBuffer> commands;
    commands.push_back(finished.finish());
    dependencies_.template get_mut<Surface>()->submit(std::move(commands));
  }

  // The window's client area in physical pixels, each side at least 1.
  WindowSize window_size() const {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    dependencies_.template get<Surface>()->window_size(width, height);
    return {width == 0 ? 1 : width, height == 0 ? 1 : height};
  }
  // The held frame's view; stops with kNoSurfaceView when the surface holds none.
  SurfaceView<Surface> swapchain_view() const {
    framework::Ref<Surface> surface = dependencies_.template get<Surface>();
    BR_ASSERT(surface->has_frame(), kNoSurfaceView);
    const VkImageView view = surface->frame_view();
    const VkImage image = surface->frame_image();
    return {std::move(surface), view, image};
  }
  // The colour-target format: the sRGB counterpart of the surface's.
  VkFormat surface_format() const { return dependencies_.template get<Surface>()->view_format(); }
  float scale_factor() const { return dependencies_.template get<Surface>()->scale_factor(); }

 private:
  hal::gpu::CommandEncoder create() const {
    return dependencies_.template get<hal::gpu::GpuDevice>()->device().create_command_encoder(kEncoderLabel);
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
  mutable std::atomic<bool> borrowed_{false};
  mutable std::optional<hal::gpu::CommandEncoder> encoder_;  // present while the system exists
};

using RenderEncoder = BasicRenderEncoder<hal::windowing::WindowSurface>;

}  // namespace graphics
