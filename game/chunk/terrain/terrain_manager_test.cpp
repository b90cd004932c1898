/*
 * Edits are sent through a framework context running the real TerrainManager, then checked by the
 * events they raise, the voxels they leave, the write counts and the chunks' modified flags. The
 * Terrain fixture installs the systems and spawns a player; load fills and registers chunks, run
 * flushes events and returns what Journal recorded, and read maps a format of a chunk's tree back.
 * Time stands still unless a test moves FrameTime, since edit budgets and allowances depend on its
 * instant. A separate test at the end uses the compression provider in place of the write counter.
 */
#include "game/chunk/terrain/terrain_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "game/chunk/terrain/testing/terrain_chunks.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/sdf/sample.h"
#include "game/voxel/testing/sdf_reference.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "game/world/material/placeable.h"

namespace chunk {
namespace {

using framework::InstallSystem;
using game::world::EntityWorld;
using game::world::Transform;
using voxel::brick::BrickTree;

// Counts the writes each tree's derived formats are told about: one per command that wrote the tree.
struct WriteLog {
  static constexpr std::string_view type_name = "chunk::testing::WriteLog";
  int writes = 0;
};
// Stands in the place of a real derived format so that tests can tell a command that wrote a tree
// from one that was never recorded, even when the voxels come out the same.
class WriteLogProvider final : public kestrine::TypedDerivedFormatProvider<BrickTree, WriteLog> {
 protected:
  // A new tree starts at zero writes, so after load the count is 1, from the terrain write.
  WriteLog make(const glm::uvec3&) const override { return {}; }
  void refresh(const BrickTree&, WriteLog& derived,
               kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const override {
    // One box arrives for each command that declared a write, so counting boxes counts commands.
    // The box itself does not matter here.
    for (const auto& box : changes) {
      (void)box;
      ++derived.writes;
    }
  }
};

// What the edits raise, in order: a chunk position per ChunkChanged, and (9999, player index, 0) per acknowledgement.
struct Journal {
  using Dependencies = framework::Dependencies<framework::Shared<TerrainManager>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::ChunkChanged>([](Journal& self, const on::ChunkChanged& e) { self.events.push_back(e.position); }),
        framework::on<on::TerrainEditAttempted>([](Journal& self, const on::TerrainEditAttempted& e) {
          // Acknowledgements share the vector with chunk positions so that one comparison checks
          // their order too. No chunk these tests load comes near x 9999, so the two kinds cannot
          // be confused.
          self.events.push_back({kAcknowledged, static_cast<int>(e.player.index), 0});
        }));
  }
  // The argument is unused, but declaring the dependency is what brings TerrainManager into the
  // context: nothing else in the fixture installs it.
  explicit Journal(Dependencies) {}
  static constexpr int kAcknowledged = 9999;
  std::vector<glm::ivec3> events;
};

// Positions in Transform are in 1/256 voxel, while edit corners are in whole voxels and chunks are
// 256 voxels wide. A Transform of 128 * 256 thus puts the player at voxel 128, the middle of chunk
// (0, 0, 0).
class Terrain : public testing::Test {
 protected:
  Terrain() {
    side.flush(InstallSystem::of<hal::GpuDataContext>());
    // The provider has to be in place before load allocates trees, as the write counts read later
    // come from it.
    side.get_mut<hal::GpuDataContext>()->set_context(data, std::make_shared<WriteLogProvider>());
    side.flush(InstallSystem::of<Journal>());
    player = side.get_mut<EntityWorld>()->world_mut().spawn(Transform{glm::ivec3(128 * 256), {}});
    side.run();
  }

  // Leaves the chunk loaded, unmodified and with one logged write, the baseline that the tests
  // count from. The terrain write is submitted before the chunk is registered, so an edit's
  // commands come after it.
  void load(const glm::ivec3& position) {
    const kestrine::Object tree =
        side.get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS);
    chunk::testkit::submit_terrain_write(data, tree);
    side.get_mut<ChunkMap>()->load_chunk(position, tree, false);
    side.run();
  }

  // F may be the tree itself or a format derived from it. The mapping is waited for, so the copy
  // returned reflects the commands submitted before this one.
  template <class F>
  F read(const glm::ivec3& position) {
    const kestrine::Object tree = side.get<ChunkMap>()->find(position)->tree;
    kestrine::CommandBuffer buffer("Map command buffer");
    kestrine::Mapping<F> mapping = buffer.map_format(kestrine::ViewDescriptor<F>::read(tree.view<F>()));
    data.submit(std::move(buffer));
    return *data.wait_mapping(mapping);
  }

  // Raises the events, handles them, and returns what the edits raised.
  template <class... E>
  std::vector<glm::ivec3> run(E&&... events) {
    // Clearing first means the result holds this call's events alone, so a test can call run
    // repeatedly.
    side.get_mut<Journal>()->events.clear();
    side.flush(std::forward<E>(events)...);
    return side.get<Journal>()->events;
  }

  static const BrickTree& terrain() { return chunk::testkit::terrain(); }

  kestrine::Context data = kestrine::Context::create();
  framework::Context side;
  ecs::Entity player;
};

glm::ivec3 ack(ecs::Entity player) { return {Journal::kAcknowledged, static_cast<int>(player.index), 0}; }

// An edit box covers corner to corner + extent - 1 on each axis, with extent 34 for destroying and
// 14 for placing. A corner at 250 therefore reaches 283 when destroying and crosses the chunk
// border at 256.
struct EditCase {
  const char* name;
  bool destroy;
  glm::ivec3 corner;
  std::vector<glm::ivec3> touched;  // in the order the edit visits them
  bool changes_first_chunk;          // whether the brush meets solid voxels there (not just air)
};

class TerrainEdits : public Terrain, public testing::WithParamInterface<EditCase> {};

TEST_P(TerrainEdits, StampTheBrushIntoEveryLoadedChunkItTouches) {
  const EditCase& c = GetParam();
  // Twelve chunks are loaded, more than any case touches, so the untouched ones show that an edit
  // does not spill over. x starts at -1 for the case with a negative corner.
  for (int x = -1; x <= 1; ++x)
    for (int y = 0; y <= 1; ++y)
      for (int z = 0; z <= 1; ++z) load({x, y, z});

  std::vector<glm::ivec3> events =
      c.destroy ? run(notify::DestroyTerrainVolume{player, c.corner}) : run(notify::PlaceTerrainVolume{player, c.corner, 5});
  // Order matters in this comparison: chunks are visited with x outermost and z innermost, and the
  // acknowledgement comes after the last of them.
  std::vector<glm::ivec3> expected = c.touched;
  expected.push_back(ack(player));
  EXPECT_EQ(events, expected);

  const int extent = c.destroy ? voxel::testkit::kDestroyExtent : voxel::testkit::kPlaceExtent;
  const voxel::sdf::PlaceRule place = voxel::testkit::place_rule(5);
  for (int x = -1; x <= 1; ++x) {
    for (int y = 0; y <= 1; ++y) {
      for (int z = 0; z <= 1; ++z) {
        const glm::ivec3 position(x, y, z);
        SCOPED_TRACE(testing::Message() << "chunk " << x << "," << y << "," << z);
        const bool touched = std::find(c.touched.begin(), c.touched.end(), position) != c.touched.end();
        EXPECT_EQ(side.get<ChunkMap>()->find(position)->modified, touched);
        EXPECT_EQ(read<WriteLog>(position).writes, touched ? 2 : 1);  // the terrain write, then one command
        const BrickTree got = read<BrickTree>(position);
        // This guards against a brush that does nothing: the reference comparison below would also
        // hold in a case where no voxel should change. Cases whose first chunk meets just air
        // there set the flag to false.
        if (c.changes_first_chunk && position == c.touched.front()) {
          // The comparison is with the unedited terrain that load copied in.
          EXPECT_FALSE(voxel::testkit::same_voxels(got, terrain()));
        }
        // Outside the brush's box nothing changed; inside, every voxel is what the per-voxel reference says.
        const glm::ivec3 origin = position * 256 - c.corner;  // the chunk in the brush's sampling space
        // Walks the voxels that differ from the terrain. In an untouched chunk a single difference
        // fails, as touched is part of the condition.
        for (const glm::ivec3 t : voxel::testkit::differences(terrain(), got)) {
          const glm::ivec3 p = t + origin;
          ASSERT_TRUE(touched && glm::all(glm::greaterThanEqual(p, glm::ivec3(0))) &&
                      glm::all(glm::lessThan(p, glm::ivec3(extent))))
              << "voxel " << t.x << "," << t.y << "," << t.z << " changed outside the brush box";
        }
        if (!touched) continue;
        int mismatches = 0;
        for (int pz = 0; pz < extent; ++pz) {
          for (int py = 0; py < extent; ++py) {
            for (int px = 0; px < extent; ++px) {
              const glm::ivec3 p(px, py, pz);
              const glm::ivec3 t = p - origin;
              // The box usually hangs over the chunk's edge, and those samples belong to a
              // neighbour. With origin x 6, samples 0 to 5 give t from -6 to -1 and are skipped
              // here, then checked in chunk 0.
              if (glm::any(glm::lessThan(t, glm::ivec3(0))) || glm::any(glm::greaterThan(t, glm::ivec3(255)))) continue;
              const glm::uvec3 tu(t);
              const std::uint32_t old = terrain().voxel(tu.x, tu.y, tu.z);
              const std::uint32_t want = c.destroy ? voxel::testkit::reference_carve(old, p, tu)
                                                   : voxel::testkit::reference_place(old, p, place);
              // Every mismatch is counted, but the first three are printed, so a badly wrong brush
              // does not flood the output with up to 34^3 lines.
              if (got.voxel(tu.x, tu.y, tu.z) != want && ++mismatches <= 3) {
                ADD_FAILURE() << "voxel " << t.x << "," << t.y << "," << t.z << ": got " << std::hex
                              << got.voxel(tu.x, tu.y, tu.z) << ", want " << want;
              }
            }
          }
        }
        EXPECT_EQ(mismatches, 0);
      }
    }
  }
}

// Destroying at 100 ends at 133, inside chunk 0. At -20 it covers x -20 to 13, so chunks -1 and 0.
// Placing at y 250 ends at 263 and crosses into chunk (0, 1, 0), while x and z stay in chunk 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerrainEdits,
    testing::Values(EditCase{"DestroyInsideOneChunk", true, {100, 100, 100}, {{0, 0, 0}}, true},
                    EditCase{"DestroyAtAChunkCorner",
                             true,
                             {250, 250, 250},
                             {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}},
                             false},
                    EditCase{"DestroyAtANegativeCorner", true, {-20, 90, 0}, {{-1, 0, 0}, {0, 0, 0}}, false},
                    EditCase{"PlaceAcrossTwoChunks", false, {120, 250, 60}, {{0, 0, 0}, {0, 1, 0}}, true}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// The box starts at x 300, in chunk (1, 0, 0), which is not loaded but is within the player's
// reach. The edit is allowed and simply finds no chunk to stamp.
TEST_F(Terrain, EditOverUnloadedChunksIsStillAcknowledged) {
  load({0, 0, 0});
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {300, 100, 100}}), std::vector<glm::ivec3>{ack(player)});
  EXPECT_FALSE(side.get<ChunkMap>()->find({0, 0, 0})->modified);
}

TEST_F(Terrain, RefusedEditsChangeNothingAndAreAcknowledged) {
  load({0, 0, 0});
  // Has a Player but no Transform, so there is no position to measure its reach from. Its box lies
  // in the loaded chunk, so an edit let through would show.
  const ecs::Entity ghost = side.get_mut<EntityWorld>()->world_mut().spawn(game::world::Player{});
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    ecs::Entity who;
    glm::ivec3 corner;
  } refused[] = {
      {"corner overflows", player, {kMax - 20, 100, 100}},
      {"out of reach", player, {128 + 513, 100, 100}},
      {"no position", ghost, {100, 100, 100}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(run(notify::DestroyTerrainVolume{c.who, c.corner}), std::vector<glm::ivec3>{ack(c.who)}) << c.name;
    EXPECT_EQ(run(notify::PlaceTerrainVolume{c.who, c.corner, 1}), std::vector<glm::ivec3>{ack(c.who)}) << c.name;
  }
  EXPECT_FALSE(side.get<ChunkMap>()->find({0, 0, 0})->modified);
  // The one write is the terrain from load, so no refused edit recorded a command.
  EXPECT_EQ(read<WriteLog>({0, 0, 0}).writes, 1);

}

TEST_F(Terrain, ReachIsTheStraightDistanceToTheNearestVoxelOfTheBox) {
  load({1, 1, -1});
  // The player stands at voxel (128, 128, 128); each box's nearest voxel is `d` voxels away on every axis, within
  // the reach on each axis alone, but not always along the diagonal (3 * 295^2 <= 512^2 < 3 * 296^2).
  const struct {
    int d;
    bool reached;
  } cases[] = {{295, true}, {296, false}};
  for (const auto& c : cases) {
    // The z corner is moved down by the extent less one so that the box's top voxel is the
    // nearest. For d = 295 the box spans z -180 to -167, and -167 is 295 below 128. Both boxes lie
    // in chunk (1, 1, -1), so a missing chunk event means a refusal.
    const glm::ivec3 corner(128 + c.d, 128 + c.d, 128 - (voxel::testkit::kPlaceExtent - 1) - c.d);
    std::vector<glm::ivec3> expected;
    if (c.reached) expected.push_back({1, 1, -1});
    expected.push_back(ack(player));
    EXPECT_EQ(run(notify::PlaceTerrainVolume{player, corner, 1}), expected) << c.d;
  }
}

TEST_F(Terrain, EditsBeyondTheRatePerStepAreRefused) {
  load({0, 0, 0});
  // Five edits in one flush share one FrameTime instant, and destroying and placing draw on the
  // same budget of four. The fifth yields just its acknowledgement.
  std::vector<glm::ivec3> events = run(
      notify::DestroyTerrainVolume{player, {10, 10, 10}}, notify::DestroyTerrainVolume{player, {40, 10, 10}},
      notify::PlaceTerrainVolume{player, {70, 10, 10}, 2}, notify::DestroyTerrainVolume{player, {100, 10, 10}},
      notify::DestroyTerrainVolume{player, {130, 10, 10}});
  const glm::ivec3 c(0, 0, 0);
  EXPECT_EQ(events, (std::vector<glm::ivec3>{c, ack(player), c, ack(player), c, ack(player), c, ack(player),
                                             ack(player)}));
  // One terrain write and four accepted edits.
  EXPECT_EQ(read<WriteLog>(c).writes, 5);
  // The next step has a fresh budget.
  {
    auto time = side.get_mut<timing::FrameTime>();
    // Any change of the instant starts a new step; this is the same edit that was refused a moment
    // ago.
    time->instant = time->instant + timing::Duration::from_millis(25);
  }
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {130, 10, 10}}), (std::vector<glm::ivec3>{c, ack(player)}));
}

// With an allowance of new chunks, an edit that would modify more chunks not yet modified than it holds is refused
// whole and acknowledged; edits of chunks already modified cost nothing; the allowance fills again over the minute.
TEST_F(Terrain, NewlyModifiedChunksAreBudgetedPerPlayer) {
  // The allowance starts full, so the first edit below can take two of three at once.
  side.get_mut<TerrainManager>()->set_new_chunks_per_minute(3);
  for (const glm::ivec3 c : {glm::ivec3(0, 0, 0), glm::ivec3(1, 0, 0), glm::ivec3(0, 1, 0), glm::ivec3(1, 1, 0)})
    load(c);
  // Moves the clock that both the edits per step and the refill of the allowance go by. At 3
  // chunks a minute, 25 ms adds 0.00125.
  const auto step = [&](std::uint64_t millis) {
    auto time = side.get_mut<timing::FrameTime>();
    time->instant = time->instant + timing::Duration::from_millis(millis);
  };
  // Two chunks (x 0 and 1), then the same two again: 2 of 3 taken.
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {250, 100, 100}}),
            (std::vector<glm::ivec3>{{0, 0, 0}, {1, 0, 0}, ack(player)}));
  step(25);
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {250, 120, 100}}),
            (std::vector<glm::ivec3>{{0, 0, 0}, {1, 0, 0}, ack(player)}));
  // Four chunks, two of them new: over the one left, refused.
  step(25);
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {250, 250, 100}}), std::vector<glm::ivec3>{ack(player)});
  EXPECT_FALSE(side.get<ChunkMap>()->find({0, 1, 0})->modified);
  // Another player has an allowance of its own.
  const ecs::Entity other = side.get_mut<EntityWorld>()->world_mut().spawn(Transform{glm::ivec3(128 * 256), {}});
  // The box that was just refused to the first player costs this one two new chunks out of its own
  // three. It also marks (0, 1, 0) and (1, 1, 0) modified, so they are free for everyone
  // afterwards.
  EXPECT_EQ(run(notify::DestroyTerrainVolume{other, {250, 250, 100}}),
            (std::vector<glm::ivec3>{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, ack(other)}));
  // Half a minute later the first player's allowance holds 2.5 again, enough for the box's only new chunk now.
  step(30000);
  // The box at x 500 ends at 533, so it covers chunk 1, already modified, and chunk 2, which is
  // new and costs one.
  load({2, 0, 0});
  EXPECT_EQ(run(notify::DestroyTerrainVolume{player, {500, 100, 100}}),
            (std::vector<glm::ivec3>{{1, 0, 0}, {2, 0, 0}, ack(player)}));
}

// The edit stays within chunk 0, so its neighbour shows that the flag is kept per chunk and
// survives until unloading hands it back.
TEST_F(Terrain, UnloadedChunkReportsModifiedAfterAnEdit) {
  load({0, 0, 0});
  load({1, 0, 0});
  run(notify::DestroyTerrainVolume{player, {100, 100, 100}});
  auto map = side.get_mut<ChunkMap>();
  EXPECT_TRUE(map->unload_chunk({0, 0, 0}).modified);
  EXPECT_FALSE(map->unload_chunk({1, 0, 0}).modified);
}

TEST_F(Terrain, MovePlayerScalesByTheFrameTime) {
  side.get_mut<timing::FrameTime>()->delta = timing::Duration::from_secs(1);
  // The fourth lane holds a large value to show that it has no effect.
  run(notify::MovePlayer{glm::vec4(1.0f, 0.0f, -0.5f, 123.0f), player});
  const glm::ivec3 start(128 * 256);
  // x: 64.8 voxels is 64 * 256 + trunc(0.8000031 * 256); z: -32.4 is -33 * 256 + trunc(0.6000023 * 256).
  EXPECT_EQ(side.get<EntityWorld>()->world().get<Transform>(player)->position,
            start + glm::ivec3(16588, 0, -33 * 256 + 153));
}

TEST_F(Terrain, SetPlayerRotationNeedsATransform) {
  const ecs::Entity ghost = side.get_mut<EntityWorld>()->world_mut().spawn(game::world::Player{});
  const glm::quat turned = glm::angleAxis(1.0f, glm::vec3(0.0f, 1.0f, 0.0f));
  // The event for the entity without a Transform goes first, so the second also shows that
  // ignoring it does not stop later events.
  run(notify::SetPlayerRotation{turned, ghost}, notify::SetPlayerRotation{turned, player});
  const auto entities = side.get<EntityWorld>();
  EXPECT_FALSE(entities->world().has<Transform>(ghost));
  // The player and the ghost: the event neither created nor removed an entity.
  EXPECT_EQ(entities->world().size(), 2u);
  EXPECT_EQ(entities->world().get<Transform>(player)->rotation, turned);
}

}  // namespace
}  // namespace chunk

namespace chunk {
namespace {

// Edits declare only the brush's box as changed; the compressed mirror must still hold every voxel of the tree.
TEST(TerrainCompression, MirrorOfAnEditedChunkDecompressesToTheTree) {
  const kestrine::Context data = kestrine::Context::create();
  framework::Context side;
  side.flush(InstallSystem::of<hal::GpuDataContext>());
  side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
  side.flush(InstallSystem::of<TerrainManager>());
  const ecs::Entity player = side.get_mut<EntityWorld>()->world_mut().spawn(Transform{glm::ivec3(240 * 256), {}});
  std::vector<kestrine::Object> trees;
  for (int x = 0; x <= 1; ++x) {
    const kestrine::Object tree = side.get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS);
    chunk::testkit::submit_terrain_write(data, tree);
    side.get_mut<ChunkMap>()->load_chunk({x, 0, 0}, tree, false);
    trees.push_back(tree);
  }
  // The first two boxes straddle x 256 and change both chunks; the third lies in chunk 0 alone.
  // Three edits stay under the limit of four per step, so none is refused.
  side.flush(notify::DestroyTerrainVolume{player, {240, 100, 100}}, notify::PlaceTerrainVolume{player, {250, 90, 90}, 6},
             notify::DestroyTerrainVolume{player, {20, 130, 180}});
  for (const kestrine::Object& tree : trees) {
    kestrine::CommandBuffer buffer("Map command buffer");
    // Tree and mirror are mapped by one command buffer after all the edits, so both are read in
    // the same state.
    auto voxels = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(tree.view<BrickTree>()));
    auto mirror = buffer.map_format(kestrine::ViewDescriptor<voxel::compression_as::CompressionAs>::read(
        tree.view<voxel::compression_as::CompressionAs>()));
    data.submit(std::move(buffer));
    BrickTree decompressed;
    ASSERT_TRUE(voxel::compression_as::decompress_into(decompressed, data.wait_mapping(mirror)->tree).has_value());
    const BrickTree edited = *data.wait_mapping(voxels);
    // Makes sure the edits really changed this chunk, as otherwise a mirror still holding the
    // original terrain would pass.
    EXPECT_FALSE(voxel::testkit::same_voxels(edited, voxel::testkit::terrain_chunk()));
    EXPECT_TRUE(voxel::testkit::same_voxels(decompressed, edited));
  }
}

}  // namespace
}  // namespace chunk
