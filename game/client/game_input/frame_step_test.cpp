/*
 * Checks the frame step in two ways: tables call the arithmetic directly, and the other tests
 * drive a whole GameInput through the fixture. Such a test sets action states or flushes platform
 * events, runs frame(), then compares the names of the raised events, in order, and the values
 * held by the recorder. Time moves only when a test advances the fixture's clock, which makes the
 * edit waits exact to the nanosecond.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "game/client/game_input/frame_math.h"
#include "game/client/game_input/game_input_fixture.h"

namespace client::game_input {
namespace {

using testing::GameInputFixture;
using Names = std::vector<std::string>;

// Relative motion tagged as a device event, the one kind that adds to the mouse motion; the same
// SDL type under the cursor tag would set the cursor position.
hal::PlatformEvent raw_motion(int dx, int dy) {
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEMOTION;
  sdl.motion.xrel = dx;
  sdl.motion.yrel = dy;
  return hal::PlatformEvent(hal::PlatformEvent::kDeviceEvent, sdl);
}

// The same sine and clamp as in look, so a pitch can be read back from a recorded rotation.
float pitch_of(const glm::quat& q) { return std::asin(std::clamp(-2.0f * (q.y * q.z - q.w * q.x), -1.0f, 1.0f)); }

TEST(FrameStep, IdentityAtTheOriginAimsEightyVoxelsAheadAndStandsStill) {
  GameInputFixture f;
  f.set(kBreakItem, true, true);
  EXPECT_EQ(f.frame(), (Names{"SetPlayerRotation", "PlayerDestroyVolume", "MovePlayer"}));
  const testing::Recorder& r = f.recorder();
  // 80 voxels along +z from the origin, less the corner offset of 8 on each axis: 0 - 8, 0 - 8 and
  // 80 - 8.
  EXPECT_EQ(r.destroy.corner, glm::ivec3(-8, -8, 72));
  EXPECT_EQ(r.rotation.player, f.player);
  EXPECT_EQ(r.rotation.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(r.move.velocity, glm::vec4(0.0f));
  EXPECT_EQ(r.move.player, f.player);
}

TEST(FrameStep, PitchStopsAtTheLimitBothWaysAndComesBackAtOnce) {
  for (const int sign : {1, -1}) {
    GameInputFixture f;
    // 10,000 counts at 0.0025 radians are 25 radians, far past the limit of about 1.4137. Without
    // the clamp the view would turn over several times.
    f.context.flush(raw_motion(0, sign * 10'000));
    f.frame();
    const glm::quat limited = f.recorder().rotation.rotation;
    EXPECT_NEAR(pitch_of(limited), sign * kPitchLimit, 1e-6f);
    // Starts the next frame from the limited rotation, so the 100 further counts push against the
    // limit from exactly there.
    f.set_rotation(limited);
    f.context.flush(raw_motion(0, sign * 100));
    f.frame();
    EXPECT_NEAR(pitch_of(f.recorder().rotation.rotation), sign * kPitchLimit, 1e-6f);
    // 100 counts back are 0.25 radians. The overshoot from the earlier frames is not stored, so
    // the pitch leaves the limit with the first count back.
    f.context.flush(raw_motion(0, -sign * 100));
    f.frame();
    EXPECT_NEAR(pitch_of(f.recorder().rotation.rotation), sign * (kPitchLimit - 0.25f), 1e-5f);
  }
}

TEST(FrameStep, MotionTurnsTheYawByTheSensitivityAndIsClearedEachFrame) {
  GameInputFixture f;
  // Two events in one frame add up: 3 + 1 across and -2 + 1 down.
  f.context.flush(raw_motion(3, -2), raw_motion(1, 1));
  EXPECT_EQ(f.input()->mouse_motion(), glm::vec2(4.0f, -1.0f));
  f.frame();
  EXPECT_EQ(f.input()->mouse_motion(), glm::vec2(0.0f));
  const glm::quat expected = look(glm::quat(1, 0, 0, 0), {4.0f, -1.0f});
  EXPECT_EQ(f.recorder().rotation.rotation, expected);
  // Yaw is 4 * 0.0025 = 0.01. The cosine of half the pitch is a factor of both y and w, so it
  // cancels in the quotient and the pitch does not disturb this check.
  EXPECT_NEAR(2.0f * std::atan2(expected.y, expected.w), 0.01f, 1e-5f);
}

// The dead zone rows sit on either side of 0.05: 0.04 and 0.02 together have a squared length of
// 0.002, below 0.0025, while 0.06 has 0.0036. The jump row shows that the vertical part is neither
// normalised nor cut off by the dead zone.
TEST(FrameStep, MovementTable) {
  const float diagonal = 1.0f / std::sqrt(2.0f);
  const glm::quat vertical(std::cos(0.7853982f), std::sin(0.7853982f), 0.0f, 0.0f);  // looking straight down
  struct Case {
    const char* name;
    glm::quat rotation;
    float parallel, perpendicular, jump;
    glm::vec3 expected;
  } cases[] = {
      {"forward along +z", {1, 0, 0, 0}, 1, 0, 0, {0, 0, 1}},
      {"across is +x for +z forward", {1, 0, 0, 0}, 0, 1, 0, {1, 0, 0}},
      {"diagonal is normalised", {1, 0, 0, 0}, 1, 1, 0, {diagonal, 0, diagonal}},
      {"a small stick is inside the dead zone", {1, 0, 0, 0}, 0.04f, 0.02f, 0, {0, 0, 0}},
      {"past the dead zone moves at full speed", {1, 0, 0, 0}, 0.06f, 0, 0, {0, 0, 1}},
      {"vertical part is the jump value", {1, 0, 0, 0}, 0, 0, 2, {0, 2, 0}},
      {"vertical view drops the horizontal part", vertical, 1, 1, 1, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    const glm::vec3 got = movement(view_direction(c.rotation), c.parallel, c.perpendicular, c.jump);
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(got[axis], c.expected[axis], 1e-6f) << c.name;
  }
  // Pins the single precision product, which is slightly above 0.0025; computing the constant in
  // double would move the threshold.
  EXPECT_EQ(kMoveDeadZoneSquared, 0.0025000002f);

  // The same through the frame step, with the old rotation's view.
  GameInputFixture f;
  // Forward is fully pressed, yet only the jump may come out, because a vertical view has no
  // horizontal direction to follow.
  f.set_rotation(vertical);
  f.set(kMoveParallel, false, false, 1.0f);
  f.set(kMoveJump, false, false, 1.0f);
  f.frame();
  EXPECT_EQ(f.recorder().move.velocity, glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));
}

// The third row starts at 10.5 voxels and moves 40, reaching 50.5, which rounds down to 50 and
// gives 42. In the last row 2147483647 + 80 * 256 wraps to -2147463169, which is voxel -8388529,
// and 8 less is the expected corner.
TEST(FrameStep, EditCornerTable) {
  struct Case {
    glm::ivec3 position;
    glm::vec3 direction;
    glm::ivec3 corner;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}, {-8, -8, 72}},
      {{0, 0, 0}, {0, 0, -1}, {-8, -8, -88}},
      {{256 * 10 + 128, 0, 0}, {0.5f, 0, 0}, {42, -8, -8}},
      {{INT32_MAX, 0, 0}, {1, 0, 0}, {-8388537, -8, -8}},  // wraps past the largest position
  };
  for (const Case& c : cases) EXPECT_EQ(edit_corner(c.position, c.direction), c.corner);
}

TEST(FrameStep, SwapRunsSevenToZeroAndThePlacedMaterialIsTheSwappedOne) {
  GameInputFixture f;
  f.context.get_mut<state::SelectedMaterial>()->get_mut().index = 7;
  // Runs the set-up change through first, so that the one SelectedMaterialChanged expected below
  // is the swap's own.
  f.context.run();
  f.set(kSwapItem, true, true);
  f.set(kPlaceItem, true, true);
  EXPECT_EQ(f.frame(), (Names{"SetPlayerRotation", "SelectedMaterialChanged", "PlayerPlaceVolume", "MovePlayer"}));
  EXPECT_EQ(f.context.get<state::SelectedMaterial>()->index(), 0u);
  // Material 0 rather than 7 shows that the swap is applied before the edit reads the selection.
  EXPECT_EQ(f.recorder().place.material, 0u);
  EXPECT_EQ(f.recorder().place.corner, glm::ivec3(-8, -8, 72));
}

// The lock toggle comes first and decides what the rest of the frame may do, so a press that locks
// the pointer lets the other actions work in that same frame.
TEST(FrameStep, EventOrderWhenTheLockAndEveryActionChangeInOneFrame) {
  GameInputFixture f;
  f.input()->set_pointer_locked(false);
  // Lets the events of freeing the pointer pass before the frame whose list is compared.
  f.context.run();
  f.set(kLockPointer, true, true);
  f.set(kSwapItem, true, true);
  f.set(kBreakItem, true, true);
  f.set(kRegionLock, true, true);
  EXPECT_EQ(f.frame(), (Names{"CursorStateChanged", "SetPlayerRotation", "SelectedMaterialChanged",
                              "PlayerDestroyVolume", "ToggleRegionLock", "MovePlayer"}));
  EXPECT_TRUE(f.input()->pointer_locked());

  // The same press while locked only frees the pointer.
  f.clock->advance(timing::Duration::from_secs(1));
  // A second is longer than the first edit wait of 250 ms, so the missing edit is due to the free
  // pointer and not to the timer.
  EXPECT_EQ(f.frame(), (Names{"CursorStateChanged", "SetCursorPosition", "MovePlayer"}));
  EXPECT_FALSE(f.input()->pointer_locked());
  // Held: nothing toggles again.
  f.set(kLockPointer, true, false);
  EXPECT_EQ(f.frame(), (Names{"MovePlayer"}));
}

TEST(FrameStep, WhileThePointerIsFreeOnlyAZeroMoveIsRaisedAndMotionIsLost) {
  GameInputFixture f;
  f.input()->set_pointer_locked(false);
  f.context.run();
  for (auto action : {kSwapItem, kBreakItem, kPlaceItem, kRegionLock}) f.set(action, true, true);
  f.set(kMoveParallel, false, false, 1.0f);
  // Motion made while the pointer is free must be dropped; if it were kept, the view would jump at
  // the next lock.
  f.context.flush(raw_motion(50, 50));
  EXPECT_EQ(f.frame(), (Names{"MovePlayer"}));
  EXPECT_EQ(f.recorder().move.velocity, glm::vec4(0.0f));
  EXPECT_EQ(f.input()->mouse_motion(), glm::vec2(0.0f));
  EXPECT_EQ(f.context.get<state::SelectedMaterial>()->index(), 0u);
}

// Frames every 10 ms for `frames` frames; the times (ms since the first frame) at which an edit was raised.
std::vector<std::uint64_t> edit_times(GameInputFixture& f, int frames,
                                      const std::function<void(std::uint64_t ms)>& inputs) {
  // A frame that raised two edits would put its time in twice, so the expected lists also prove
  // that there is at most one edit per frame.
  std::vector<std::uint64_t> times;
  const timing::Instant start = f.clock->now();
  for (int i = 0; i < frames; ++i) {
    const std::uint64_t ms = static_cast<std::uint64_t>((f.clock->now() - start).as_nanos() / 1'000'000);
    // Inputs are set before the frame and the clock moves after it, so a press at a given time is
    // seen by the frame at that time.
    inputs(ms);
    for (const std::string& name : f.frame())
      if (name == "PlayerDestroyVolume" || name == "PlayerPlaceVolume") times.push_back(ms);
    f.clock->advance(timing::Duration::from_millis(10));
  }
  return times;
}

TEST(FrameStep, BothButtonsHeldDestroyAtOnceAfterTheFirstWaitThenAtTheRepeatWait) {
  GameInputFixture f;
  const auto times = edit_times(f, 40, [&](std::uint64_t ms) {
    // Changed is true in the first frame alone, so that edit starts the long wait and the later
    // ones the short wait.
    f.set(kBreakItem, true, ms == 0);
    f.set(kPlaceItem, true, ms == 0);
  });
  // 250 ms, then the first frame at least 50,000,001 ns later: 310 (300 is 1 ns short), 370.
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 250, 310, 370}));
  EXPECT_EQ(f.recorder().destroy.corner, glm::ivec3(-8, -8, 72));
  EXPECT_EQ(f.recorder().place.corner, glm::ivec3(0));  // never placed
  EXPECT_EQ(kRepeatEditWait, timing::Duration::from_nanos(50'000'001));
}

// The second click begins and ends inside the 250 ms wait. It is dropped rather than kept for
// later, so nothing happens at 250.
TEST(FrameStep, TwoClicksAHundredMillisecondsApartEditOnce) {
  GameInputFixture f;
  bool held = false;
  const auto times = edit_times(f, 40, [&](std::uint64_t ms) {
    const bool now = (ms < 20) || (ms >= 100 && ms < 120);
    // Changed marks both edges, the press and the release, as it differs from the state of the
    // previous frame.
    f.set(kBreakItem, now, now != held);
    held = now;
  });
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0}));
}

// The press at 200 is no longer a change when the wait ends at 250, so that edit is followed by
// the repeat wait, giving 310 and not 500.
TEST(FrameStep, AHeldButtonEditsWhenTheWaitHasPassedEvenIfPressedDuringIt) {
  GameInputFixture f;
  bool held = false;
  const auto times = edit_times(f, 40, [&](std::uint64_t ms) {
    const bool now = ms < 20 || ms >= 200;  // pressed again during the first wait and held
    f.set(kPlaceItem, now, now != held);
    held = now;
  });
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 250, 310, 370}));
}

TEST(FrameStepDeathTest, BrokenInvariantsStopWithTheirMessages) {
  // The threadsafe style runs the test binary again for each death check instead of only forking,
  // which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    std::function<void(GameInputFixture&)> breaks;
  } cases[] = {
      {"Player did not have transform.",
       [](GameInputFixture& f) {
         // The entity stays, so the check for the player passes and the one for the transform
         // stops the frame.
         f.context.get_mut<game::world::EntityWorld>()->world_mut().remove<game::world::Transform>(f.player);
       }},
      {"Could not find player.",
       [](GameInputFixture& f) { f.context.get_mut<game::world::EntityWorld>()->world_mut().despawn(f.player); }},
      {"Action did not exist.",
       [](GameInputFixture& f) {
         // A new layer with a user but no declared actions: the first lookup in the frame finds no
         // state.
         f.input()->input_mut() = ActionLayer(nullptr);
         f.input()->input_mut().add_user();
       }},
  };
  for (const Case& c : cases) {
    // The fixture is built inside the statement, so it lives and is broken in the child process
    // and the parent goes on to the next case.
    EXPECT_DEATH(
        {
          GameInputFixture f;
          c.breaks(f);
          f.frame();
        },
        c.message);
  }
}

}  // namespace
}  // namespace client::game_input
