// The world build task: what it raises for a world that builds and one that does not, and the loading window's count.
#include "game/client/graphics/main_menu/world_build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "game/generation/model/model_fixtures.h"

namespace main_menu {
namespace {

// Both handlers add to builds, so its size counts outcomes of either kind, while modes and errors
// tell which kind came.
class Outcomes {
 public:
  static constexpr auto handlers() { return framework::handlers(&Outcomes::on_built, &Outcomes::on_failed); }
  void on_built(const WorldBuilt& built) {
    builds.push_back(built.build);
    // The generator is moved out of the event and only its mode is kept, which is enough to tell a
    // stored map (3) from a decoded model (4).
    modes.push_back(built.generator.take("taken twice").mode());
  }
  void on_failed(const WorldBuildFailed& failed) {
    builds.push_back(failed.build);
    errors.push_back(failed.message);
  }
  std::vector<std::shared_ptr<const WorldBuild>> builds;
  std::vector<generation_manager::GenerationMode> modes;
  std::vector<std::string> errors;
};

TEST(WorldBuild, TheTaskRaisesTheWorldOrTheErrorLineNamingItsBuild) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::TaskExecutor>(), framework::InstallSystem::of<Outcomes>());
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(generation::map::fixtures::three_vox());
  struct Row {
    WorldSource source;
    std::string error;  // empty: the world builds
    // Rows that expect an error leave this at 0, and it is not looked at for them.
    generation_manager::GenerationMode mode = 0;
  };
  // Two rows build: the built-in world and a small .vox model. Two fail: a file choice with
  // neither format nor bytes, and five bytes of value 1 that end before a bricktree map is
  // complete.
  const std::vector<Row> rows = {
      {WorldSource{}, "", 3},
      {WorldSource{WorldSource::LoadFile{"magicavoxel", bytes}}, "", 4},
      {WorldSource{WorldSource::LoadFile{}}, "The provided model file could not be parsed.\nUnrecognized format."},
      {WorldSource{WorldSource::LoadFile{"bricktree_map", std::make_shared<const std::vector<std::uint8_t>>(5, 1)}},
       "The provided model file could not be parsed.\nInvalid bricktree map: Io(Kind(UnexpectedEof))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    *context.get_mut<Outcomes>() = Outcomes{};
    // The flag is new and never set, so the task has to end by raising an outcome, not by being
    // dropped.
    const std::shared_ptr<WorldBuild> build =
        spawn_world_build(*context.get<framework::TaskExecutor>(), framework::make_cancel_flag(), row.source, true, 0,
                          [](const WorldSource& source, bool swap_yz, std::uint32_t scale, base::Progress& progress) {
                            // The lambda picks the overload that takes a progress: build_generator
                            // has two, so its bare name could not be turned into a WorldBuilder.
                            return build_generator(source, swap_yz, scale, progress);
                          });
    // The build runs on a thread of its own, so its outcome may need many polls. If ten seconds
    // pass without one, the loop ends and the count of builds below fails.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (context.get<framework::TaskExecutor>()->live_tasks() > 0 && std::chrono::steady_clock::now() < end) {
      context.flush(framework::PollTasks{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Outcomes& outcome = *context.get<Outcomes>();
    // One entry, together with the one mode or one error checked below, leaves no room for an
    // event of the other kind.
    ASSERT_EQ(outcome.builds.size(), 1u);
    // Compares pointers: the event must carry the very object that spawn_world_build returned, as
    // this is how a menu tells its builds apart.
    EXPECT_EQ(outcome.builds[0], build);
    if (row.error.empty()) {
      EXPECT_EQ(outcome.modes, std::vector<generation_manager::GenerationMode>{row.mode});
    } else {
      EXPECT_EQ(outcome.errors, std::vector<std::string>{row.error});
    }
  }
}

// A total of 0 gives no text even when done is already 5. Once the total is known, a done of 0 is
// shown like any other count.
TEST(WorldBuild, ProgressTextCountsRegionsOnceTheirNumberIsKnown) {
  struct Row {
    std::uint64_t done;
    std::uint64_t total;
    const char* text;
  };
  for (const Row& row : std::vector<Row>{{0, 0, ""},
                                         {5, 0, ""},
                                         {0, 1, "0 of 1 regions"},
                                         {37, 120, "37 of 120 regions"},
                                         {204, 204, "204 of 204 regions"}}) {
    EXPECT_EQ(build_progress_text(row.done, row.total), row.text) << row.done << " " << row.total;
  }
}

}  // namespace
}  // namespace main_menu
