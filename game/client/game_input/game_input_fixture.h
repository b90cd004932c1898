/*
 * A test or benchmark builds a GameInputFixture, feeds it platform events or frame ticks, and can
 * then compare what Recorder and FakeWindow have noted. The constructor works in a fixed order:
 * supporting systems, then the fake clock, graphics factory and window builder, then the window
 * backend that uses them, and GameInput last. Recorded names pile up until they are cleared.
 */
#pragma once
// A game's input on a fake window: the systems GameInput needs, a local player at the origin with the identity
// rotation, a manual clock, and a recorder of every event GameInput raises, in order.

#include <memory>
#include <string>
#include <vector>

#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/game_input/game_input.h"
#include "game/hal/gpu/testing/no_adapters.h"
#include "game/network/codec/messages.h"

namespace client::game_input::testing {

// Grab, visibility and warps are remembered for tests to compare with the requested cursor state;
// the other setters do nothing and the getters return fixed values.
class FakeWindow final : public hal::Window {
 public:
  bool is_fullscreen() const override { return false; }
  void set_fullscreen(bool) override {}
  void set_title(const std::string&) override {}
  void set_visible(bool) override {}
  // Reports success for a grab and a release alike, so the path for a refused grab isn't reached
  // with this window.
  bool set_grab(bool grab) override {
    grabbed = grab;
    return true;
  }
  void set_cursor_visible(bool visible) override { cursor_visible = visible; }
  // Warps are appended, so a test can check their number and order as well as the last position.
  void warp_pointer(std::int32_t x, std::int32_t y) override { warps.push_back({x, y}); }
  void request_redraw() override {}
  void size_in_pixels(std::uint32_t& width, std::uint32_t& height) const override { width = height = 64; }
  float scale_factor() const override { return 1.0f; }
  SDL_Window* sdl_window() const override { return nullptr; }

  bool grabbed = false;
  bool cursor_visible = true;
  std::vector<glm::ivec2> warps;
};

// Every event GameInput raises, by name, with the latest value of each.
class Recorder {
 public:
  // All handlers append to one list, which keeps the order across event types. Payloads are
  // overwritten: after two moves, names holds MovePlayer twice but move only the second.
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<hal::CursorStateChanged>([](Recorder& r, const auto&) { r.names.push_back("CursorStateChanged"); }),
        framework::on<hal::windowing::SetCursorPosition>([](Recorder& r, const auto& e) {
          r.names.push_back("SetCursorPosition");
          r.cursor = e;
        }),
        framework::on<chunk::notify::SetPlayerRotation>([](Recorder& r, const auto& e) {
          r.names.push_back("SetPlayerRotation");
          r.rotation = e;
        }),
        framework::on<state::SelectedMaterialChanged>(
            [](Recorder& r, const auto&) { r.names.push_back("SelectedMaterialChanged"); }),
        framework::on<entity::player::notify::PlayerDestroyVolume>([](Recorder& r, const auto& e) {
          r.names.push_back("PlayerDestroyVolume");
          r.destroy = e;
        }),
        framework::on<entity::player::notify::PlayerPlaceVolume>([](Recorder& r, const auto& e) {
          r.names.push_back("PlayerPlaceVolume");
          r.place = e;
        }),
        framework::on<state::ToggleRegionLock>([](Recorder& r, const auto&) { r.names.push_back("ToggleRegionLock"); }),
        framework::on<chunk::notify::MovePlayer>([](Recorder& r, const auto& e) {
          r.names.push_back("MovePlayer");
          r.move = e;
        }));
  }

  // Clearing this list leaves the payloads below as they were, so a payload may stem from an
  // earlier frame unless its name is in the list.
  std::vector<std::string> names;
  hal::windowing::SetCursorPosition cursor;
  chunk::notify::SetPlayerRotation rotation;
  entity::player::notify::PlayerDestroyVolume destroy;
  entity::player::notify::PlayerPlaceVolume place;
  chunk::notify::MovePlayer move;
};

// The window builder captures this, so a fixture has to stay at one address while its context
// lives.
struct GameInputFixture {
  framework::Context context;
  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  // Not owned: the builder gives the window away and keeps only this pointer, which is null until
  // the builder has run.
  FakeWindow* window = nullptr;
  hal::WindowTarget target;
  ecs::Entity player;

  // Passing false leaves GameInput out, for tests that look at the events its own start raises.
  explicit GameInputFixture(bool install = true) {
    context.flush(framework::InstallSystem::of<Recorder>(), framework::InstallSystem::of<timing::ClockSource>(),
                  framework::InstallSystem::of<hal::gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<hal::EventLoopTarget>(),
                  framework::InstallSystem::of<game::world::EntityWorld>(),
                  framework::InstallSystem::of<state::GameContext>());
    context.get_mut<timing::ClockSource>()->set_clock(clock);
    context.get_mut<hal::gpu::GpuBackendSource>()->set_factory(
        [] { return std::unique_ptr<hal::gpu::Backend>(std::make_unique<hal::gpu::testing::NoAdapters>()); });
    context.get_mut<hal::EventLoopTarget>()->window_builder = [this](const hal::WindowTarget&,
                                                                      const hal::CursorStateFields&) {
      auto made = std::make_unique<FakeWindow>();
      // Taken before the return, which moves ownership out and leaves made empty.
      window = made.get();
      return made;
    };
    // The target is only lent: one flush sets it, installs the backend that needs it, and clears
    // it again.
    context.flush(hal::SetEventLoopTarget{&target}, framework::InstallSystem::of<hal::windowing::WindowBackend>(),
                  hal::SetEventLoopTarget{nullptr});
    player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
    context.get_mut<state::GameContext>()->set_player(player);
    // Handles what the direct changes above left pending before GameInput goes in.
    context.run();
    if (install) install_input();
  }

  void install_input() {
    context.flush(framework::InstallSystem::of<GameInput>());
    // A start raises CursorStateChanged itself; without this it would head the list in each test.
    recorded().clear();
  }
  framework::RefMut<GameInput> input() { return context.get_mut<GameInput>(); }
  std::vector<std::string>& recorded() { return context.get_mut<Recorder>()->names; }
  Recorder& recorder() { return *context.get_mut<Recorder>(); }

  // Overwrites one action's state, as the action layer's update would leave it.
  void set(std::string_view action, bool pressed, bool changed, float value = 0.0f) {
    // Writes the local user's state with no device or binding involved, so set(kBreakItem, true,
    // false) gives a held button with value 0. The pointer is used unchecked: the action must be
    // one the layer knows.
    ActionState* state = input()->input_mut().state_mut(kLocalUser, action);
    *state = ActionState{pressed, changed, value};
  }
  // One frame step; returns the names of the events it raised.
  std::vector<std::string> frame() {
    // Cleared first, so the returned copy covers this frame alone.
    recorded().clear();
    context.flush(timing::FrameTick{});
    return recorded();
  }
  void set_rotation(glm::quat rotation) {
    context.get_mut<game::world::EntityWorld>()->world_mut().get<game::world::Transform>(player)->rotation = rotation;
    context.run();
  }
};

}  // namespace client::game_input::testing
