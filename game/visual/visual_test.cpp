/*
 * Checks the sky from the inside out: first keyframe sampling, start values and the day cycle as
 * plain function calls, then the installed system driven through a context. The direct tests start
 * from a fresh start_skybox(), because apply_day_cycle changes its arguments in place. Comparisons
 * are exact where the code returns or computes the very same floats, and use a tolerance where
 * blending or rotation rounds. In the system tests a time is set first and a tick follows, since
 * the tick is what writes the sky.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "game/visual/day_night_cycle.h"
#include "game/visual/keyframes.h"
#include "game/visual/sky.h"

namespace visual {
namespace {

using framework::InstallSystem;
using game::world::Keyframe;
using game::world::Skybox;
using game::world::SkyboxClouds;
using game::world::SkyboxDayCycle;

// These repeat the sun table's literals digit for digit, so that they can be compared with
// EXPECT_EQ.
const glm::vec3 kNight{1.5175239e-3f, 2.0951133e-3f, 1.0114516e-2f};
const glm::vec3 kDay{0.20864f, 0.52712f, 0.85499f};
const glm::vec3 kDawn{0.89743143f, 0.620174f, 0.13914011f};

TEST(SampleKeyframes, SunTable) {
  const auto& sun = sun_background_keyframes();
  struct Case {
    float x;
    glm::vec3 expected;
  };
  const Case cases[] = {
      {0.5f, kDay},
      {0.2125f, kNight},                      // exactly a keyframe's time
      {0.725f, {0.95f, 0.25f, 0.05f}},        // exactly a keyframe's time
      {0.99f, kNight},                        // after the last keyframe, before the first of the next day
      {0.1f, kNight},                         // before the first keyframe, after the last of the day before
      {3.5f, kDay},                           // any day
      {-0.5f, kDay},
  };
  // Exact equality holds for two reasons. Between neighbours of one colour the sampler returns
  // that colour without blending, and at a keyframe's own time, such as 0.725, the weight is
  // exactly 1 for that keyframe and 0 for the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sample_keyframes(sun, c.x), c.expected);
  }
  // Midway between the keyframes at 0.2125 and 0.2525: 0.02 / 0.04 gives a weight of one half, up
  // to rounding.
  const glm::vec3 halfway = sample_keyframes(sun, 0.2325f);
  const glm::vec3 mean = (kNight + kDawn) / 2.0f;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(halfway[i], mean[i], 1e-5f) << i;
}

TEST(SampleKeyframes, ShortLists) {
  EXPECT_EQ(sample_keyframes({}, 0.3f), glm::vec3(0.0f));
  const std::vector<Keyframe> one{{0.4f, {0.1f, 0.2f, 0.3f}}};
  // A single keyframe is both the previous and the next one, so its colour comes back unblended at
  // every moment, also on a later day (12.25).
  for (float x : {0.0f, 0.1f, 0.4f, 0.7f, 0.999f, 12.25f}) EXPECT_EQ(sample_keyframes(one, x), one[0].color) << x;

  // Across midnight: 0.9 (red) to 0.1 of the next day (blue).
  const std::vector<Keyframe> two{{0.1f, {0.0f, 0.0f, 1.0f}}, {0.9f, {1.0f, 0.0f, 0.0f}}};
  // The previous keyframe counts as 0.9 - 1 = -0.1 and the next is at 0.1, so the weight is 0.1 /
  // 0.2 = 0.5.
  const glm::vec3 midnight = sample_keyframes(two, 0.0f);
  EXPECT_NEAR(midnight.x, 0.5f, 1e-5f);
  EXPECT_NEAR(midnight.z, 0.5f, 1e-5f);
  // Past the last keyframe the next one counts as 0.1 + 1 = 1.1, so blue has 0.05 / 0.2 = 0.25 and
  // red keeps 0.75.
  EXPECT_NEAR(sample_keyframes(two, 0.95f).x, 0.75f, 1e-5f);
}

TEST(Sky, StartValues) {
  const Skybox sky = start_skybox();
  EXPECT_EQ(sky.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(sky.sun_color, glm::vec4(1.0f, 1.0f, 0.717f, 1.0f));
  EXPECT_EQ(sky.star_color, glm::vec4(0.8f, 0.8f, 1.0f, 0.0f));
  EXPECT_EQ(sky.sun_background_color, kDay);

  const SkyboxDayCycle cycle = start_day_cycle();
  EXPECT_NEAR(glm::length(cycle.axis), 1.0f, 1e-6f);
  // -3 / -2 = 1.5; with the unit length above this fixes the axis up to its sign.
  EXPECT_NEAR(cycle.axis.x / cycle.axis.z, 1.5f, 1e-6f);
  EXPECT_EQ(cycle.sun_background_keyframes->size(), 6u);
  EXPECT_EQ(cycle.moon_background_keyframes->size(), 4u);
  // Compares addresses, not contents: a second call must hand out the same list.
  EXPECT_EQ(cycle.sun_background_keyframes.get(), start_day_cycle().sun_background_keyframes.get());  // shared
  // Sampling searches by time and gives wrong neighbours if a table is out of order.
  for (const auto* table : {cycle.sun_background_keyframes.get(), cycle.moon_background_keyframes.get()}) {
    EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                               [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; }));
  }
  EXPECT_EQ(start_clouds().density, 0.4f);
  EXPECT_EQ(start_fog(), (game::world::SkyboxFog{9500.0f, 4250.0f}));
}

TEST(DayCycle, RotationAtSixIsTheAxisTurn) {
  Skybox sky = start_skybox();
  apply_day_cycle(0.25f, sky, start_day_cycle(), nullptr);
  const glm::quat a = rotation_onto_x(start_day_cycle().axis);
  // Exact, because at 0.25 the day's own turn is zero and only the axis turn is left.
  EXPECT_EQ(sky.rotation, a);
  // A turns the axis onto +x.
  const glm::vec3 turned = a * start_day_cycle().axis;
  EXPECT_NEAR(turned.x, 1.0f, 1e-6f);
  EXPECT_NEAR(glm::length(glm::vec2(turned.y, turned.z)), 0.0f, 1e-6f);

  // At noon the day rotation is a half turn about x, applied after A.
  apply_day_cycle(0.75f, sky, start_day_cycle(), nullptr);
  // Up is perpendicular to the axis, so A takes it into the y-z plane, where a half turn about x
  // reverses it. Comparing turned vectors rather than quaternions also accepts q and -q alike,
  // which are the same rotation.
  const glm::vec3 up = sky.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
  const glm::vec3 expected = glm::angleAxis(std::numbers::pi_v<float>, glm::vec3(1, 0, 0)) * (a * glm::vec3(0, 1, 0));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(up[i], expected[i], 1e-5f);
}

TEST(DayCycle, RotationOntoXAtTheThresholds) {
  EXPECT_EQ(rotation_onto_x({1.0f, 0.0f, 0.0f}), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  // Opposite +x the shortest arc is not unique: a half turn about any perpendicular axis will do.
  // So the checks ask for a unit quaternion that brings the axis onto +x, not for one particular
  // quaternion.
  for (const glm::vec3 axis : {glm::vec3(-1.0f, 0.0f, 0.0f), glm::normalize(glm::vec3(-1.0f, 1e-4f, 0.0f))}) {
    const glm::quat half = rotation_onto_x(axis);
    EXPECT_NEAR(glm::length(half), 1.0f, 1e-6f);
    const glm::vec3 turned = half * axis;
    EXPECT_NEAR(turned.x, 1.0f, 1e-4f);
  }
}

TEST(DayCycle, StarOpacity) {
  struct Case {
    float t;
    float opacity;
  };
  // The morning fade is half done at 0.19375, midway between 0.1375 (full) and 0.25 (gone). The
  // evening mirrors it about noon: 0.8625 is 1 - 0.1375.
  for (const Case c : {Case{0.0f, 1.0f}, Case{0.1375f, 1.0f}, Case{0.19375f, 0.5f}, Case{0.25f, 0.0f},
                       Case{0.5f, 0.0f}, Case{0.75f, 0.0f}, Case{0.8625f, 1.0f}, Case{0.95f, 1.0f}}) {
    Skybox sky = start_skybox();
    apply_day_cycle(c.t, sky, start_day_cycle(), nullptr);
    EXPECT_NEAR(sky.star_color.w, c.opacity, 1e-5f) << c.t;
    // The fade may touch only the alpha, not the stars' colour.
    EXPECT_EQ(glm::vec3(sky.star_color), glm::vec3(0.8f, 0.8f, 1.0f));
  }
}

TEST(DayCycle, CloudCover) {
  // One time before dawn, noon, and one after dusk, so that cover is tried both with the stars out
  // and with them faded.
  for (float t : {0.1f, 0.5f, 0.9f}) {
    SCOPED_TRACE(t);
    Skybox bare = start_skybox();
    // The same moment without clouds is the baseline for both halves of the test.
    apply_day_cycle(t, bare, start_day_cycle(), nullptr);

    // At or below 0.7 the clouds leave everything as it was, apart from their own brightness.
    for (float density : {0.0f, 0.4f, 0.7f}) {
      Skybox sky = start_skybox();
      SkyboxClouds clouds = start_clouds();
      clouds.density = density;
      apply_day_cycle(t, sky, start_day_cycle(), &clouds);
      EXPECT_EQ(sky, bare) << density;
      SkyboxClouds expected = start_clouds();
      expected.density = density;
      // Brightness is the mean of the two backgrounds' largest channels, at noon (0.85499 + 0.675)
      // / 2, about 0.765.
      expected.brightness = (std::max({bare.sun_background_color.x, bare.sun_background_color.y,
                                       bare.sun_background_color.z}) +
                             std::max({bare.moon_background_color.x, bare.moon_background_color.y,
                                       bare.moon_background_color.z})) /
                            2.0f;
      // Compares the whole component, so velocity, scale and the other settings must come through
      // unchanged.
      EXPECT_EQ(clouds, expected);
    }

    // Full cover: no sun, moon or stars; both backgrounds their own grey.
    Skybox sky = start_skybox();
    SkyboxClouds clouds = start_clouds();
    clouds.density = 1.0f;
    apply_day_cycle(t, sky, start_day_cycle(), &clouds);
    EXPECT_EQ(sky.sun_color.w, 0.0f);
    EXPECT_EQ(sky.moon_color.w, 0.0f);
    EXPECT_EQ(sky.star_color.w, 0.0f);
    // The mean of the three channels, for the sun's side at noon about 0.530. The match is exact,
    // so the sum has to round as the cycle's does.
    const auto grey = [](const glm::vec3& c) { return glm::vec3((c.x + c.y + c.z) / 3.0f); };
    EXPECT_EQ(sky.sun_background_color, grey(bare.sun_background_color));
    EXPECT_EQ(sky.moon_background_color, grey(bare.moon_background_color));
  }
}

// The system on a context: the clock's time drives every sky entity, and nothing else is touched.
TEST(DayNightCycleSystem, WritesTheSkyOnEveryTick) {
  framework::Context side;
  side.flush(InstallSystem::of<DayNightCycle>(), InstallSystem::of<timing::world::WorldTimeStep>());
  ecs::Entity sky_entity;
  ecs::Entity other;
  {
    // The block drops the world handle before the next flush, in which on_tick works on the same
    // world.
    auto world = side.get_mut<game::world::EntityWorld>();
    sky_entity = spawn_sky(world->world_mut());
    other = world->world_mut().spawn(start_skybox());  // no day cycle: left alone
  }
  // 43,200 of the day's 86,400 seconds is 0.5.
  side.flush(timing::world::on::SetTime{{1970, 1, 1, 43'200, 999'999'999}});  // noon; nanoseconds ignored
  side.flush(timing::Tick{});
  {
    auto world = side.get<game::world::EntityWorld>();
    const Skybox* sky = world->world().get<Skybox>(sky_entity);
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(sky->sun_background_color, kDay);
    EXPECT_EQ(sky->star_color.w, 0.0f);
    // Blue is the largest channel on both sides at noon, and both tables are flat there.
    EXPECT_EQ(world->world().get<SkyboxClouds>(sky_entity)->brightness,
              (0.85499f + 0.67499995f) / 2.0f);
    EXPECT_EQ(*world->world().get<Skybox>(other), start_skybox());
  }
  // Time of day 0 lies between the last keyframe and the first, both night. Going from noon to
  // midnight also shows that the sky is written again on a later tick.
  side.flush(timing::world::on::SetTime{{1970, 1, 1, 0, 0}});  // midnight: night sky, stars out
  side.flush(timing::Tick{});
  {
    auto world = side.get<game::world::EntityWorld>();
    const Skybox* sky = world->world().get<Skybox>(sky_entity);
    EXPECT_EQ(sky->sun_background_color, kNight);
    EXPECT_EQ(sky->star_color.w, 1.0f);
  }
}

// With no sky entity to match, a tick must neither fail nor create one.
TEST(DayNightCycleSystem, WorldWithoutSkyIsLeftAlone) {
  framework::Context side;
  side.flush(InstallSystem::of<DayNightCycle>());
  side.flush(timing::Tick{});
  EXPECT_EQ(side.get<game::world::EntityWorld>()->world().count<const Skybox&>(), 0u);
}

}  // namespace
}  // namespace visual
