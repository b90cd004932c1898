// The GUI overlay on lavapipe with an offscreen frame: with no GUI window the frame stays as the renderer drew it,
// a GUI window shows in its colour on the sRGB frame, only window events reach the GUI, and one GUI frame is open
// between frames.
#include <array>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"

namespace graphics::ui_overlay {
namespace {

using testing::GpuHarness;
using testing::OffscreenEncoder;
using testing::OffscreenFrameDriver;
using testing::OffscreenSurface;
using Overlay = BasicUiOverlay<OffscreenSurface>;
using Texel = std::array<std::uint8_t, 4>;

// (1, 0.5, 0, 1) as the sRGB frame stores it.
constexpr Texel kBackground = {255, 188, 0, 255};

// Stands in for the renderer: in FrameRender it fills the held frame with one colour.
class Background {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<OffscreenEncoder>, framework::Shared<OffscreenFrameDriver>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&Background::on_render); }
  explicit Background(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_render(const FrameRender&) {
    const auto encoder_system = dependencies_.get<OffscreenEncoder>();
    const auto view = encoder_system->swapchain_view();
    auto encoder = encoder_system->borrow();
    const VkCommandBuffer commands = encoder->vk_command_buffer();
    const VkClearColorValue colour{{1.0f, 0.5f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    hal::gpu::transition(commands, view.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdClearColorImage(commands, view.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    hal::gpu::transition(commands, view.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }

 private:
  Dependencies dependencies_;
};

struct Fixture {
  GpuHarness gpu;

  Fixture() {
    gpu.context().flush(framework::InstallSystem::of<Background>(), framework::InstallSystem::of<Overlay>());
    ImGui::SetCurrentContext(gpu.context().get<Overlay>()->gui_context());
  }

  // One frame through all phases, read back (32 x 18 texels, row by row).
  std::vector<Texel> frame() {
    gpu.context().flush(timing::FrameTick{});
    EXPECT_TRUE(gpu.device().wait_idle(std::chrono::seconds(60)));
    const auto bytes = gpu.device().read_texture(gpu.context().get<OffscreenSurface>()->texture());
    EXPECT_TRUE(bytes.has_value());
    std::vector<Texel> texels(bytes ? bytes.value().size() / 4 : 0);
    if (bytes) std::memcpy(texels.data(), bytes.value().data(), bytes.value().size());
    return texels;
  }
};

hal::PlatformEvent motion(std::uint16_t kind, int x, int y) {
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEMOTION;
  sdl.motion.x = x;
  sdl.motion.y = y;
  return hal::PlatformEvent(kind, sdl);
}

hal::PlatformEvent button(std::uint16_t kind, bool down) {
  SDL_Event sdl{};
  sdl.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  sdl.button.button = SDL_BUTTON_LEFT;
  return hal::PlatformEvent(kind, sdl);
}

TEST(UiOverlay, WithNoGuiWindowTheFrameStaysAsDrawnAndAGuiFrameIsAlwaysOpen) {
  Fixture fixture;
  EXPECT_TRUE(ImGui::GetCurrentContext()->WithinFrameScope);
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
  EXPECT_EQ(ImGui::GetIO().LogFilename, nullptr);
  const int first = ImGui::GetFrameCount();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<Texel> texels = fixture.frame();
    ASSERT_EQ(texels.size(), 32u * 18u);
    EXPECT_EQ(texels, std::vector<Texel>(texels.size(), kBackground));
    EXPECT_TRUE(ImGui::GetCurrentContext()->WithinFrameScope);
    EXPECT_EQ(ImGui::GetFrameCount(), first + i);
  }
  EXPECT_EQ(fixture.gpu.context().get<OffscreenSurface>()->submissions(), 3u);
}

TEST(UiOverlay, AGuiWindowIsPaintedInItsColourOnTheSrgbFrame) {
  Fixture fixture;
  auto draw = [] {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.2f, 0.5f, 0.8f, 1.0f));
    ImGui::SetNextWindowPos(ImVec2(4.0f, 2.0f));
    ImGui::SetNextWindowSize(ImVec2(12.0f, 8.0f));
    ImGui::Begin("Fill", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
  };
  draw();
  fixture.frame();
  draw();
  const std::vector<Texel> texels = fixture.frame();
  ASSERT_EQ(texels.size(), 32u * 18u);
  // Written as (51, 128, 204) by the GUI; painted without the conversion it would come out near (124, 188, 231).
  const Texel fill = {51, 128, 204, 255};
  for (std::uint32_t y = 0; y < 18; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      const Texel& texel = texels[y * 32 + x];
      const bool inside = x >= 4 && x < 16 && y >= 2 && y < 10;
      const Texel& expected = inside ? fill : kBackground;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(texel[c], expected[c], 2) << x << ", " << y << " channel " << c;
    }
  // The next frame without the window: the frame as drawn again.
  EXPECT_EQ(fixture.frame(), std::vector<Texel>(32u * 18u, kBackground));
}

TEST(UiOverlay, OnlyWindowEventsReachTheGui) {
  Fixture fixture;
  using P = hal::PlatformEvent;
  framework::Context& context = fixture.gpu.context();
  // Raw motion and loop events carry the same records, but are not the window's.
  context.flush(motion(P::kDeviceEvent, 5, 7), button(P::kDeviceEvent, true), motion(P::kUserEvent, 5, 7),
                P::new_events(P::kCausePoll), P::of(P::kAboutToWait));
  fixture.frame();
  EXPECT_FALSE(ImGui::IsMousePosValid());
  EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);

  context.flush(motion(P::kCursorMoved, 5, 7), button(P::kMouseInput, true), button(P::kMouseInput, false));
  fixture.frame();
  EXPECT_EQ(ImGui::GetIO().MousePos.x, 5.0f);
  EXPECT_EQ(ImGui::GetIO().MousePos.y, 7.0f);
  EXPECT_TRUE(ImGui::GetIO().MouseDown[0]);  // pressed and released between frames: held for one frame
  fixture.frame();
  EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);

  context.flush(P::of(P::kCursorLeft));
  fixture.frame();
  EXPECT_FALSE(ImGui::IsMousePosValid());
}

// While the game holds the pointer locked, the window shell still moves a hidden pointer and reports the buttons
// (the game's destroy and build): the GUI must neither point nor click with them, so a locked click over "Main menu"
// stays the game's. Freed, the pointer and the buttons are the GUI's again.
TEST(UiOverlay, ALockedPointerNeitherPointsNorClicksInTheGui) {
  Fixture fixture;
  framework::Context& context = fixture.gpu.context();
  int clicks = 0;
  // A button over the whole screen (32 x 18).
  auto draw = [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(32.0f, 18.0f));
    ImGui::Begin("Side panel", nullptr, ImGuiWindowFlags_NoDecoration);
    if (ImGui::Button("Main menu", ImVec2(32.0f, 18.0f))) ++clicks;
    ImGui::End();
    ImGui::PopStyleVar(2);
  };
  // Events reach the GUI when its next frame begins; the button is drawn in every frame.
  auto frame_after = [&](std::initializer_list<hal::PlatformEvent> events) {
    for (const hal::PlatformEvent& event : events) context.flush(event);
    fixture.frame();
    draw();
  };
  auto set_locked = [&](bool locked) {
    context.get_mut<hal::CursorState>()->get_mut().grab = locked;
    context.run();
  };
  using P = hal::PlatformEvent;
  draw();
  frame_after({motion(P::kCursorMoved, 16, 9)});
  ASSERT_TRUE(ImGui::IsMousePosValid());

  // Held over the button when the lock comes: let go with no pointer, no click. Then locked clicks, each held over
  // frames and each tapped within one.
  frame_after({button(P::kMouseInput, true)});
  set_locked(true);
  frame_after({});
  EXPECT_FALSE(ImGui::IsMousePosValid());
  EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
  frame_after({button(P::kMouseInput, false)});
  for (int i = 0; i < 3; ++i) {
    frame_after({motion(P::kCursorMoved, 10 + i, 8), button(P::kMouseInput, true)});
    EXPECT_FALSE(ImGui::IsMousePosValid());
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    frame_after({});
    frame_after({button(P::kMouseInput, false)});
    frame_after({button(P::kMouseInput, true), button(P::kMouseInput, false)});
  }
  frame_after({});
  EXPECT_EQ(clicks, 0);

  // Freed: the shell's latest position, and a click presses the button.
  set_locked(false);
  frame_after({});
  EXPECT_EQ(ImGui::GetIO().MousePos.x, 12.0f);
  EXPECT_EQ(ImGui::GetIO().MousePos.y, 8.0f);
  frame_after({button(P::kMouseInput, true)});
  EXPECT_TRUE(ImGui::GetIO().MouseDown[0]);
  frame_after({button(P::kMouseInput, false)});
  frame_after({});
  EXPECT_EQ(clicks, 1);
}

TEST(UiOverlay, TheScreenFollowsTheWindowSizeInTheSameFrame) {
  Fixture fixture;
  fixture.gpu.context().get_mut<OffscreenSurface>()->set_window_size(20, 10);
  const std::vector<Texel> texels = fixture.frame();
  EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 20.0f);
  EXPECT_EQ(ImGui::GetIO().DisplaySize.y, 10.0f);
  EXPECT_EQ(texels, std::vector<Texel>(32u * 18u, kBackground));
}

// A minimised window has no frame: redraws raise FrameSkipped instead of the frame phases, while interface code
// keeps drawing on every FrameTick. Each skipped redraw ends the GUI frame unpainted, so the GUI's frames go on and
// the windows are not appended to one frame that never ends.
TEST(UiOverlay, SkippedFramesEndTheGuiFrameUnpainted) {
  Fixture fixture;
  auto draw = [] {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::Begin("Panel");
    ImGui::Text("Some text");
    ImGui::End();
  };
  fixture.gpu.context().get_mut<OffscreenSurface>()->hold_frame(false);
  const int first = ImGui::GetFrameCount();
  for (int i = 0; i < 50; ++i) {
    draw();
    fixture.gpu.context().flush(timing::FrameTick{}, hal::FrameSkipped{});
  }
  draw();
  EXPECT_EQ(ImGui::GetFrameCount(), first + 50);
  EXPECT_EQ(ImGui::FindWindowByName("Panel")->BeginCount, 1) << "begun once in the open GUI frame";
  EXPECT_TRUE(ImGui::GetCurrentContext()->WithinFrameScope);
  EXPECT_EQ(fixture.gpu.context().get<OffscreenSurface>()->submissions(), 0u);

  // Restored: the window is painted over the frame.
  fixture.gpu.context().get_mut<OffscreenSurface>()->hold_frame(true);
  const std::vector<Texel> texels = fixture.frame();
  ASSERT_EQ(texels.size(), 32u * 18u);
  EXPECT_NE(texels[0], kBackground);
  EXPECT_EQ(fixture.gpu.context().get<OffscreenSurface>()->submissions(), 1u);
}

// The frame's guards hold for the overlay too: an encoder still borrowed, a frame no longer held.
TEST(UiOverlayDeathTest, StopsOnABorrowedEncoderOrWithoutAHeldFrame) {
  EXPECT_DEATH(
      {
        Fixture fixture;
        const auto encoder = fixture.gpu.context().get<OffscreenEncoder>();
        const auto held = encoder->borrow();
        fixture.gpu.context().flush(FrameOverlay{});
      },
      "Encoder was borrowed more than once at a time.");
  EXPECT_DEATH(
      {
        Fixture fixture;
        fixture.gpu.context().get_mut<OffscreenSurface>()->hold_frame(false);
        fixture.gpu.context().flush(FrameOverlay{});
      },
      "Could not get surface view from swapchain.");
}

TEST(GuiInput, LaysOutInPointsAtTheScaleFactor) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  GuiInput input;
  input.apply(io, {100, 50}, 2.0f);
  EXPECT_EQ(io.DisplaySize.x, 50.0f);
  EXPECT_EQ(io.DisplaySize.y, 25.0f);
  EXPECT_EQ(io.DisplayFramebufferScale.x, 2.0f);
  EXPECT_GT(io.DeltaTime, 0.0f);
  input.apply(io, {1, 1}, 0.0f);  // a scale the window cannot have counts as 1
  EXPECT_EQ(io.DisplaySize.x, 1.0f);
  EXPECT_EQ(io.DisplayFramebufferScale.y, 1.0f);
  ImGui::DestroyContext(context);
}

TEST(GuiInput, KeysWheelTextAndFocus) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  GuiInput input;
  using P = hal::PlatformEvent;
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_TAB;
  key.key.keysym.mod = KMOD_LSHIFT;
  EXPECT_TRUE(input.accept(P(P::kKeyboardInputFirst, key)));
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = 2;
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  input.accept(P(P::kMouseWheel, wheel));
  input.accept(P(P::kMouseWheel, wheel));
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::memset(text.text.text, 'x', sizeof text.text.text);  // no terminator: read no further than the record
  input.accept(P(P::kKeyboardInputFirst + 2, text));
  EXPECT_FALSE(input.accept(P(P::kDeviceEvent, key)));

  input.apply(io, {10, 10}, 1.0f);
  EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_TAB]);
  EXPECT_TRUE(io.KeyShift);
  EXPECT_EQ(io.MouseWheel, -4.0f);
  EXPECT_EQ(io.InputQueueCharacters.Size, static_cast<int>(sizeof text.text.text));

  // Focus lost: what is held now is released elsewhere.
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  input.accept(P(P::kFocused, focus));
  input.apply(io, {10, 10}, 1.0f);
  EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_TAB]);
  EXPECT_FALSE(io.KeyShift);
  ImGui::DestroyContext(context);
}

TEST(GuiPainter, SrgbBytesBecomeLinear) {
  const std::pair<int, int> cases[] = {{0, 0}, {10, 1}, {128, 55}, {188, 128}, {255, 255}};
  for (const auto& [encoded, linear] : cases) EXPECT_EQ(srgb_to_linear(static_cast<std::uint8_t>(encoded)), linear) << encoded;
  EXPECT_TRUE(is_srgb(VK_FORMAT_B8G8R8A8_SRGB));
  EXPECT_FALSE(is_srgb(VK_FORMAT_B8G8R8A8_UNORM));
}

}  // namespace
}  // namespace graphics::ui_overlay
