// The per-frame cost of the game's input: the frame step through the framework (with the events it raises handled),
// its arithmetic alone, and the redraw's action update.

#include <benchmark/benchmark.h>

#include "game/client/game_input/frame_math.h"
#include "game/client/game_input/game_input_fixture.h"

namespace client::game_input {
namespace {

using testing::GameInputFixture;

hal::PlatformEvent raw_motion(int dx, int dy) {
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEMOTION;
  sdl.motion.xrel = dx;
  sdl.motion.yrel = dy;
  return hal::PlatformEvent(hal::PlatformEvent::kDeviceEvent, sdl);
}

// A locked pointer with motion and W held: a rotation and a move per frame.
void BM_FrameStepWalking(benchmark::State& state) {
  GameInputFixture f;
  f.set(kMoveParallel, false, false, 1.0f);
  for (auto _ : state) {
    f.context.flush(raw_motion(3, -1), timing::FrameTick{});
    f.recorded().clear();
  }
}
BENCHMARK(BM_FrameStepWalking);

// The destroy button held with frames 60 ms apart: an edit in every frame as well.
void BM_FrameStepEditing(benchmark::State& state) {
  GameInputFixture f;
  f.set(kBreakItem, true, false);
  for (auto _ : state) {
    f.clock->advance(timing::Duration::from_millis(60));
    f.context.flush(timing::FrameTick{});
    f.recorded().clear();
  }
}
BENCHMARK(BM_FrameStepEditing);

// The pointer free: one zero move.
void BM_FrameStepFree(benchmark::State& state) {
  GameInputFixture f;
  f.input()->set_pointer_locked(false);
  f.context.run();
  for (auto _ : state) {
    f.context.flush(timing::FrameTick{});
    f.recorded().clear();
  }
}
BENCHMARK(BM_FrameStepFree);

// Look, view, edit target and movement without the framework.
void BM_FrameMath(benchmark::State& state) {
  glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
  glm::ivec3 position(0);
  for (auto _ : state) {
    const glm::vec3 view = view_direction(rotation);
    rotation = look(rotation, {1.0f, 0.5f});
    position += edit_corner(position, view);
    benchmark::DoNotOptimize(movement(view, 1.0f, 0.5f, 0.0f));
    benchmark::DoNotOptimize(position);
  }
}
BENCHMARK(BM_FrameMath);

// A key event and the redraw's update of the eight action states.
void BM_KeyAndRedraw(benchmark::State& state) {
  GameInputFixture f;
  SDL_Event sdl{};
  sdl.type = SDL_KEYDOWN;
  sdl.key.keysym.scancode = SDL_SCANCODE_W;
  const hal::PlatformEvent key(hal::PlatformEvent::kKeyboardInputFirst, sdl);
  const hal::PlatformEvent redraw = hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested);
  for (auto _ : state) {
    auto input = f.input();
    input->pump_platform_event(key);
    input->pump_platform_event(redraw);
  }
}
BENCHMARK(BM_KeyAndRedraw);

}  // namespace
}  // namespace client::game_input
