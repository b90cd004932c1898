/*
 * Checks the mode switch in two settings. With a request log as its target, the exact order of
 * install and removal requests is compared. Inside a server, the tests look at which manager is
 * installed after a generator event, a mode change or the removal of the switch. The rest covers
 * the generator on its way there: it can be taken from its slot once, its kind must suit the
 * manager being built, and copies of a map share one source.
 */
#include "game/server/generation_manager/mode_switch.h"

#include <gtest/gtest.h>

#include <vector>

#include "game/server/generation_manager/empty_manager.h"
#include "game/server/generation_manager/flat_manager.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/map_manager.h"
#include "game/server/generation_manager/sphere_manager.h"
#include "game/server/generation_manager/test_support.h"

namespace generation_manager {
namespace {

using generation::map::BrickTreeMap;
using testing::ServerFixture;

// A request as the tests compare it: install or remove, and the system type.
struct Request {
  // True for an install request, false for a removal.
  bool install;
  framework::TypeId system;
  friend bool operator==(const Request&, const Request&) = default;
};

template <class T>
Request install() {
  return {true, framework::InstallSystem::of<T>().system};
}
template <class T>
Request removal() {
  return {false, framework::UninstallSystem::of<T>().system};
}

struct RequestLog {
  std::vector<Request> requests;
  // The returned callable points back at this log, so the log must outlive the switch, which sends
  // its last request from its destructor.
  ModeRequests sink() {
    return [this](framework::EventBox box) {
      if (const auto* i = box.get_if<framework::InstallSystem>()) {
        requests.push_back({true, i->system});
      } else {
        const auto* u = box.get_if<framework::UninstallSystem>();
        // Leaves the callable when the box holds neither kind of request, so the null pointer is
        // not read below.
        ASSERT_NE(u, nullptr);
        requests.push_back({false, u->system});
      }
    };
  }
  // Empties the log, so each check sees only the requests made since the one before it.
  std::vector<Request> take() { return std::exchange(requests, {}); }
};

TEST(GenerationModeSwitch, RequestsRemovalBeforeInstallAndNothingForTheSameMode) {
  RequestLog log;
  {
    // Lives in its own block so that its destructor runs before the last check, which expects the
    // removal of the mode 2 manager.
    GenerationModeSwitch mode_switch(log.sink());
    EXPECT_EQ(log.take(), (std::vector<Request>{install<EmptyGenerationManager>()}));
    mode_switch.on_set_mode({2});
    EXPECT_EQ(log.take(),
              (std::vector<Request>{removal<EmptyGenerationManager>(), install<SphereGenerationManager>()}));
    mode_switch.on_set_mode({2});
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(mode_switch.current_mode(), 2);
  }
  EXPECT_EQ(log.take(), (std::vector<Request>{removal<SphereGenerationManager>()}));
}

TEST(GenerationModeSwitch, ModeTableNamesEachModesManager) {
  const std::vector<Request> expected{install<EmptyGenerationManager>(), install<FlatGenerationManager>(),
                                      install<SphereGenerationManager>(),
                                      install<MapGenerationManager<BrickTreeMap>>(),
                                      install<MapGenerationManager<generation::map::GvoxMapLoader>>()};
  for (GenerationMode mode = 0; mode < kGenerationModeCount; ++mode) {
    SCOPED_TRACE(static_cast<int>(mode));
    const GenerationModeEntry& entry = generation_mode_entry(mode);
    EXPECT_EQ(entry.install_request().system, expected[mode].system);
    // Both requests of a row must name the same system, or the switch would ask to remove a
    // manager it did not install.
    EXPECT_EQ(entry.removal_request().system, expected[mode].system);
  }
}

class GeneratorStart : public ::testing::Test {
 protected:
  // Follows the whole start: the holder stores the generator, then the mode event makes the switch
  // replace the empty manager if the mode is not 0.
  void start(TerrainGenerator generator) {
    f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                   framework::InstallSystem::of<GeneratorHolder>(),
                   InitializeTerrainGenerator{GeneratorSlot(std::move(generator))});
  }
  ServerFixture f;
};

TEST_F(GeneratorStart, SphereGeneratorReplacesTheEmptyManagerOnce) {
  start(TerrainGenerator::Sphere{127.0f});
  EXPECT_TRUE(f.server.contains<SphereGenerationManager>());
  EXPECT_FALSE(f.server.contains<EmptyGenerationManager>());
  EXPECT_EQ(f.server.get<GenerationModeSwitch>()->current_mode(), 2);
  const SphereGenerationManager* before = &*f.server.get<SphereGenerationManager>();
  // Kept to compare after the repeated mode event. A rebuilt manager would have allocated another
  // volume.
  const kestrine::Object volume = before->volume().object();
  f.server.flush(SetGenerationMode{2});
  EXPECT_EQ(f.server.get<SphereGenerationManager>()->volume().object(), volume);  // not rebuilt
}

TEST_F(GeneratorStart, EmptyGeneratorKeepsTheEmptyManager) {
  // This generator has mode 0, the mode the switch starts in, so the mode event changes nothing
  // and the first manager stays.
  start(TerrainGenerator::Empty{});
  EXPECT_TRUE(f.server.contains<EmptyGenerationManager>());
  EXPECT_EQ(f.server.get<GeneratorHolder>()->generator().mode(), 0);
}

TEST_F(GeneratorStart, MapManagerAndHolderShareTheMap) {
  BrickTreeMap map;
  // Passes a copy that shares the map's data; the test keeps its own share for the count below.
  start(map);
  ASSERT_TRUE(f.server.contains<MapGenerationManager<BrickTreeMap>>());
  EXPECT_FALSE(f.server.contains<EmptyGenerationManager>());
  EXPECT_TRUE(f.server.get<MapGenerationManager<BrickTreeMap>>()->source().shares_with(map));
  // The event's slot was emptied by take and the generator was moved from there on, so the events
  // hold no further share.
  EXPECT_EQ(map.use_count(), 3);  // this test, the holder and the manager
  EXPECT_EQ(f.server.get<MapGenerationManager<BrickTreeMap>>()->budget(), 11u);
}

TEST(GeneratorSlot, UntakenSlotReleasesTheMap) {
  BrickTreeMap map;
  {
    // The slot holds the second share. Nobody takes it, so destroying the event has to release it.
    InitializeTerrainGenerator event{GeneratorSlot(TerrainGenerator(map))};
    EXPECT_EQ(map.use_count(), 2);
  }
  EXPECT_EQ(map.use_count(), 1);
}

TEST(GeneratorSlotDeathTest, SecondTakeStops) {
  SetTerrainGenerator event{GeneratorSlot(TerrainGenerator::Flat{})};
  // An empty context handle is enough here, because on_set_generator raises no events.
  GeneratorHolder holder{framework::ContextHandle()};
  holder.on_set_generator(event);
  EXPECT_EQ(holder.generator().mode(), 1);
  // The event is passed as const, but its slot remembers the first take, so using the same event
  // again stops the program.
  EXPECT_DEATH(holder.on_set_generator(event), "Generator was already taken\\.");
}

TEST(GenerationManagerDeathTest, WrongGeneratorStopsTheManager) {
  // Raises SetTerrainGenerator directly, which stores the generator without changing the mode. The
  // mismatched manager is then installed by hand; through InitializeTerrainGenerator the mode
  // would follow the generator. The tag argument only carries the manager's type into the lambda.
  auto start_with = [](TerrainGenerator generator, auto manager_tag) {
    ServerFixture f(0);
    f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                   framework::InstallSystem::of<GeneratorHolder>(),
                   SetTerrainGenerator{GeneratorSlot(std::move(generator))},
                   framework::InstallSystem::of<typename decltype(manager_tag)::type>());
  };
  EXPECT_DEATH(start_with(TerrainGenerator::Flat{}, std::type_identity<SphereGenerationManager>{}),
               "Terrain generator was not set to correct mode\\.");
  EXPECT_DEATH(start_with(TerrainGenerator::Sphere{1.0f}, std::type_identity<MapGenerationManager<BrickTreeMap>>{}),
               "Terrain generator was not set to correct mode\\.");
}

TEST(GenerationModeSwitch, DroppingTheSwitchRemovesItsManager) {
  ServerFixture f;
  f.server.flush(framework::InstallSystem::of<GenerationModeSwitch>());
  EXPECT_TRUE(f.server.contains<EmptyGenerationManager>());
  f.server.flush(SetGenerationMode{1});
  EXPECT_TRUE(f.server.contains<FlatGenerationManager>());
  // Removing the switch runs its destructor, which asks for the removal of the mode 1 manager.
  // That request is handled within the same flush, so neither is left afterwards.
  f.server.flush(framework::UninstallSystem::of<GenerationModeSwitch>());
  EXPECT_FALSE(f.server.contains<GenerationModeSwitch>());
  EXPECT_FALSE(f.server.contains<FlatGenerationManager>());
  EXPECT_FALSE(f.server.contains<EmptyGenerationManager>());
}

}  // namespace
}  // namespace generation_manager
