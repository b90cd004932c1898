/*
 * Drives the loader through a real framework context and a two-thread worker pool, and checks both
 * what it raises and what it holds. A test edits the requests, flushes a tick or a server event,
 * and compares the strings that Journal recorded during that flush. Object identity shows whether
 * a region is the chunk's own or a server copy, and a shared token counts the region objects still
 * alive. Decompression runs in the background, so tests that look at voxels or lifetimes first
 * wait on a mapping of the region.
 */
#include "game/chunk/visual/visual_region_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace chunk {
namespace {

using framework::InstallSystem;
using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTree;

// A derived format whose values hold a token: the token's use count tells how many region objects are alive.
struct Lifetime {
  static constexpr std::string_view type_name = "chunk::testing::Lifetime";
  std::shared_ptr<const int> token;
};
class LifetimeProvider final : public kestrine::TypedDerivedFormatProvider<BrickTree, Lifetime> {
 public:
  explicit LifetimeProvider(std::shared_ptr<const int> token) : token_(std::move(token)) {}

 protected:
  // Copies the token into the new value, so the use count goes up by one for as long as that value
  // lives.
  Lifetime make(const glm::uvec3&) const override { return {token_}; }
  void refresh(const BrickTree&, Lifetime&, kestrine::ChangeList<world::IAxisAlignedBoundingBox>) const override {}

 private:
  std::shared_ptr<const int> token_;
};

// What the loader raises, in order.
struct Journal {
  using Dependencies = framework::Dependencies<framework::Shared<VisualRegionLoader>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::RequestRegions>([](Journal& self, const on::RequestRegions& e) {
          self.events.push_back("request " + std::to_string(e.level) + " " + cells(e.regions.masks));
        }),
        framework::on<on::VisualRegionsAdded>(
            [](Journal& self, const on::VisualRegionsAdded&) { self.events.push_back("added"); }),
        framework::on<on::VisualRegionsDropped>(
            [](Journal& self, const on::VisualRegionsDropped&) { self.events.push_back("dropped"); }));
  }
  explicit Journal(Dependencies) {}

  // "(x,y,z)..." sorted, so the text does not depend on hash order.
  static std::string cells(const ChunkMaskMap& set) {
    std::vector<std::string> all;
    set.for_each_cell([&](const glm::ivec3& c) { all.push_back(fmt::format("({},{},{})", c.x, c.y, c.z)); });
    // The order is that of the text, not of the numbers: "(-1,0,0)" comes before "(0,0,0)", and
    // "(10,0,0)" would come before "(2,0,0)".
    std::sort(all.begin(), all.end());
    std::string text;
    for (const auto& c : all) text += c;
    return text;
  }
  std::vector<std::string> events;
};

// Turns a region position into the voxel corner the key is built from: level 9 at (1,0,-1) gives
// the corner (512,0,-512). Multiplying rather than shifting the position keeps negative
// coordinates well defined.
RegionKey key(std::uint8_t level, glm::ivec3 position) {
  return RegionKey::from_corner(position * (1 << level), level);
}

// One empty, flat cell: a cheap region.
CompressedBrickTree flat_region() {
  voxel::compression_as::CompressedBrickTreeInner inner;
  inner.contents.fill(voxel::compression_as::Homogenous{0});
  inner.mask = ~std::uint64_t{0};
  inner.extents = voxel::brick::REGION_EXTENTS;
  return CompressedBrickTree(std::move(inner));
}

const BrickTree& terrain() {
  static const BrickTree tree = voxel::testkit::terrain_chunk();
  return tree;
}
const CompressedBrickTree& compressed_terrain() {
  static const CompressedBrickTree tree =
      voxel::compression_as::compress_tree(terrain(), voxel::brick::REGION_EXTENTS, 0);
  return tree;
}

// The member order at the end of the class matters: `side` is destroyed first, then the pool, then
// the Kestrine context, and the token outlives them all. The GpuDataContext gets its context and
// provider before Journal pulls in the loader.
class Loader : public testing::Test {
 protected:
  Loader() {
    pool.add_context(data);
    pool.start(2);
    side.flush(InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, provider);
    side.flush(InstallSystem::of<Journal>());
  }
  ~Loader() override {
    // Objects go back before the Kestrine context ends.
    side.flush(framework::UninstallSystem::of<Journal>());
  }

  // Raises the events, handles them, and returns what the loader raised.
  template <class... E>
  std::vector<std::string> run(E&&... events) {
    // Cleared first, so the result holds only what this flush raised and tests can compare whole
    // lists.
    side.get_mut<Journal>()->events.clear();
    side.flush(std::forward<E>(events)...);
    return side.get<Journal>()->events;
  }
  std::vector<std::string> frame() { return run(timing::FrameTick{}); }

  // Marks positions as wanted and takes back an earlier release. The lock ends with the function,
  // so a following frame() can read the requests. Nothing reaches the loader's held set until a
  // tick or a delivery.
  void want(std::uint8_t level, std::initializer_list<glm::ivec3> positions) {
    auto requests = side.get<VisualRegionLoader>()->edit_requests();
    for (const glm::ivec3& p : positions) {
      (*requests)[level - 8].wanted.set_chunk(p, true);
      (*requests)[level - 8].released.set_chunk(p, false);
    }
  }
  void release(std::uint8_t level, std::initializer_list<glm::ivec3> positions) {
    auto requests = side.get<VisualRegionLoader>()->edit_requests();
    for (const glm::ivec3& p : positions) {
      (*requests)[level - 8].wanted.set_chunk(p, false);
      (*requests)[level - 8].released.set_chunk(p, true);
    }
  }
  on::RegionsLoaded delivery(std::initializer_list<std::pair<RegionKey, CompressedBrickTree>> entries) {
    return on::RegionsLoaded{{entries.begin(), entries.end()}};
  }
  kestrine::Object load_chunk(const glm::ivec3& position) {
    const kestrine::Object tree = side.get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS);
    side.get_mut<ChunkMap>()->load_chunk(position, tree, false);
    side.run();
    return tree;
  }
  // Gives an empty Object for a key that is not held, which tests as false. held() looks at the
  // position sets instead, so the two together show whether both sides of the loader's state
  // agree.
  kestrine::Object region(const RegionKey& k) {
    const auto& regions = side.get<VisualRegionLoader>()->regions();
    auto it = regions.find(k);
    return it == regions.end() ? kestrine::Object() : it->second;
  }
  bool held(std::uint8_t level, const glm::ivec3& p) {
    return side.get<VisualRegionLoader>()->loaded()[level - 8].contains(p);
  }
  // The mapping is a read of the object, so it becomes ready only after the decompression
  // submitted before it. The tree is returned by value and stays valid once the mapping is gone.
  BrickTree read(const kestrine::Object& tree) {
    kestrine::CommandBuffer buffer("Map command buffer");
    kestrine::Mapping<BrickTree> mapping =
        buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(tree.view<BrickTree>()));
    data.submit(std::move(buffer));
    return *data.wait_mapping(mapping);
  }
  // Waits until the object's decompression and its derived update have run, so no command holds it any more.
  void settle(const kestrine::Object& tree) {
    kestrine::CommandBuffer buffer("Settle command buffer");
    kestrine::Mapping<Lifetime> mapping =
        buffer.map_format(kestrine::ViewDescriptor<Lifetime>::read(tree.view<Lifetime>()));
    data.submit(std::move(buffer));
    data.wait_mapping(mapping);
  }
  // Region objects alive in the context (each holds one token reference), once it settles at `expected`: a
  // finished command's closure may still be on its way out on a worker. Bounded: a count that never gets there
  // is returned after 10 s.
  long live_objects(long expected) {
    long live = 0;
    for (int attempt = 0; attempt < 10'000; ++attempt) {
      data.submit(kestrine::CommandBuffer("Reclaim command buffer"));  // slots of dropped objects go back here
      // With two regions alive the use count is 4: the fixture's token, the provider's copy and
      // one per region, which leaves 2.
      live = token.use_count() - 2;                                     // less ours and the provider's
      if (live == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return live;
  }

  std::shared_ptr<const int> token = std::make_shared<const int>(0);
  std::shared_ptr<const LifetimeProvider> provider = std::make_shared<const LifetimeProvider>(token);
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

TEST_F(Loader, NothingWantedRaisesNothing) {
  EXPECT_THAT(frame(), testing::IsEmpty());
  EXPECT_FALSE(side.get<VisualRegionLoader>()->awaiting_regions());
}

TEST_F(Loader, FinestLevelFirstOneRequestAtATime) {
  want(8, {{0, 0, 0}, {1, 0, 0}});
  want(9, {{0, 0, 0}});
  EXPECT_THAT(frame(), testing::ElementsAre("request 8 (0,0,0)(1,0,0)"));

  // Level 10 becomes wanted while the level-8 request is unanswered, so this tick must stay
  // silent. One answer, even a partial one, ends the wait, and the next request names only the
  // positions still missing.
  want(10, {{-1, 0, 0}});
  EXPECT_THAT(frame(), testing::IsEmpty());  // still waiting

  EXPECT_THAT(run(delivery({{key(8, {0, 0, 0}), flat_region()}})), testing::ElementsAre("added"));
  EXPECT_THAT(frame(), testing::ElementsAre("request 8 (1,0,0)"));  // level 8 still incomplete
  run(delivery({{key(8, {1, 0, 0}), flat_region()}}));
  EXPECT_THAT(frame(), testing::ElementsAre("request 9 (0,0,0)"));

  // An empty answer clears the wait; the region is asked for again.
  EXPECT_THAT(run(on::RegionsLoaded{}), testing::IsEmpty());
  EXPECT_THAT(frame(), testing::ElementsAre("request 9 (0,0,0)"));
  run(delivery({{key(9, {0, 0, 0}), flat_region()}}));
  EXPECT_THAT(frame(), testing::ElementsAre("request 10 (-1,0,0)"));
  run(delivery({{key(10, {-1, 0, 0}), flat_region()}}));
  EXPECT_THAT(frame(), testing::IsEmpty());
  // Two regions at level 8 and one each at levels 9 and 10.
  EXPECT_EQ(side.get<VisualRegionLoader>()->regions().size(), 4u);
}

TEST_F(Loader, LevelEightAdoptsTheChunksOwnObject) {
  const kestrine::Object chunk = load_chunk({2, -1, 3});
  want(8, {{2, -1, 3}, {5, 5, 5}});
  // Adoption comes before the request within one tick, so the chunk's position is already held and
  // only (5,5,5) is left to ask for.
  EXPECT_THAT(frame(), testing::ElementsAre("added", "request 8 (5,5,5)"));
  EXPECT_TRUE(region(key(8, {2, -1, 3})) == chunk);
  EXPECT_THAT(frame(), testing::IsEmpty());

  // The server's copy of an adopted region is dropped; the object stays the chunk's.
  EXPECT_THAT(run(delivery({{key(8, {2, -1, 3}), flat_region()}, {key(8, {5, 5, 5}), flat_region()}})),
              testing::ElementsAre("added"));
  EXPECT_TRUE(region(key(8, {2, -1, 3})) == chunk);

  // A server copy held before its chunk arrives gives way to the chunk's object.
  const kestrine::Object later = load_chunk({5, 5, 5});
  // Loading a chunk does not swap the object by itself; that happens on the next tick. The tick
  // after that is silent, because a region that has taken its chunk's object is not adopted again.
  EXPECT_FALSE(region(key(8, {5, 5, 5})) == later);
  EXPECT_THAT(frame(), testing::ElementsAre("added"));
  EXPECT_TRUE(region(key(8, {5, 5, 5})) == later);
  EXPECT_THAT(frame(), testing::IsEmpty());
}

TEST_F(Loader, HeldEntriesAreSkippedButStillAnnounced) {
  want(9, {{0, 0, 0}});
  frame();
  run(delivery({{key(9, {0, 0, 0}), flat_region()}}));
  const kestrine::Object first = region(key(9, {0, 0, 0}));
  // The second delivery carries different contents, but the key is held, so the first object
  // stays. An update for a held region takes effect only after the region has been declared stale.
  EXPECT_THAT(run(delivery({{key(9, {0, 0, 0}), compressed_terrain()}})), testing::ElementsAre("added"));
  EXPECT_TRUE(region(key(9, {0, 0, 0})) == first);
}

TEST_F(Loader, UnwantedRegionsAreNotKept) {
  want(9, {{0, 0, 0}});
  frame();
  // The first key has the wanted level but another position, the second the wanted position but
  // another level. Both must be turned away, since wanted positions count per level.
  EXPECT_THAT(run(delivery({{key(9, {7, 7, 7}), flat_region()}, {key(10, {0, 0, 0}), flat_region()}})),
              testing::ElementsAre("added"));
  EXPECT_TRUE(side.get<VisualRegionLoader>()->regions().empty());
  EXPECT_EQ(live_objects(0), 0);
}

TEST_F(Loader, DirtyRegionsAreDroppedAndAskedForAgain) {
  load_chunk({0, 0, 0});
  want(8, {{0, 0, 0}});
  want(9, {{1, 1, 1}});
  frame();
  run(delivery({{key(9, {1, 1, 1}), flat_region()}}));
  EXPECT_THAT(frame(), testing::IsEmpty());

  // Not held: nothing changes.
  EXPECT_THAT(run(on::RegionsDirty{{key(9, {2, 1, 1}), key(10, {0, 0, 0})}}), testing::IsEmpty());
  EXPECT_EQ(side.get<VisualRegionLoader>()->regions().size(), 2u);

  // Two regions go in one notice, yet a single "dropped" is raised. The wanted marks stay set,
  // which is why the next tick brings both back.
  EXPECT_THAT(run(on::RegionsDirty{{key(9, {1, 1, 1}), key(8, {0, 0, 0})}}), testing::ElementsAre("dropped"));
  EXPECT_FALSE(held(9, {1, 1, 1}));
  EXPECT_TRUE(side.get<VisualRegionLoader>()->regions().empty());
  // Level 8 comes back from the chunk, level 9 from the server.
  EXPECT_THAT(frame(), testing::ElementsAre("added", "request 9 (1,1,1)"));
}

TEST_F(Loader, ReleasedRegionsGoBackToTheContext) {
  want(10, {{0, 0, 0}, {0, 1, 0}});
  frame();
  run(delivery({{key(10, {0, 0, 0}), flat_region()}, {key(10, {0, 1, 0}), flat_region()}}));
  // Once decompressed, only the loader holds them.
  settle(region(key(10, {0, 0, 0})));
  // A decompression command still on its way holds a reference of its own, so both regions are
  // settled before the loader's share is counted.
  settle(region(key(10, {0, 1, 0})));
  EXPECT_EQ(live_objects(2), 2);

  // The release takes effect on the next tick and raises nothing. Position (3,3,3) was never held
  // and must simply be passed over.
  release(10, {{0, 1, 0}, {3, 3, 3}});  // one held, one never held
  EXPECT_THAT(frame(), testing::IsEmpty());
  EXPECT_FALSE(held(10, {0, 1, 0}));
  EXPECT_TRUE(held(10, {0, 0, 0}));
  EXPECT_FALSE(region(key(10, {0, 1, 0})));
  EXPECT_EQ(live_objects(1), 1);

  side.flush(framework::UninstallSystem::of<Journal>());  // dropping the loader lets go of every region
  EXPECT_EQ(live_objects(0), 0);
  // Installed again so that the fixture's destructor has a Journal to uninstall.
  side.flush(InstallSystem::of<Journal>());
}

TEST_F(Loader, TerrainRegionMapsBackVoxelEqual) {
  want(9, {{1, 0, -1}});
  frame();
  run(delivery({{key(9, {1, 0, -1}), compressed_terrain()}}));
  const BrickTree tree = read(region(key(9, {1, 0, -1})));
  EXPECT_TRUE(voxel::testkit::same_voxels(tree, terrain()));

  // A refused decompression is reported on a later tick, so the capture covers one more frame
  // after read() has waited for the outcome.
  logging::Capture capture;
  EXPECT_THAT(frame(), testing::IsEmpty());
  EXPECT_TRUE(capture.lines().empty());
}

// Only cell 5 differs from a valid flat region, so a refusal can come from that cell alone.
CompressedBrickTree with_cell(voxel::compression_as::CompressedAsVolume cell) {
  CompressedBrickTree tree = flat_region();
  tree.make_mut().contents[5] = std::move(cell);
  return tree;
}

// The first Sparse cell of the terrain, for truncating.
voxel::compression_as::Sparse terrain_cell() {
  for (const auto& cell : compressed_terrain().inner().contents) {
    if (const auto* sparse = std::get_if<voxel::compression_as::Sparse>(&cell)) return *sparse;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so an empty cell is still returned.
  ADD_FAILURE() << "the terrain has no detailed cell";
  return {};
}

TEST_F(Loader, HostileKeysAreSkipped) {
  struct Case {
    const char* name;
    RegionKey key;
  };
  RegionKey reserved = key(9, {0, 0, 0});
  reserved.reserved[1] = 1;
  // 256 is not a multiple of 512, so it is no level-9 corner. Levels 7 and 11 sit just outside the
  // range 8 to 10, and 255 is the largest value the byte can hold. The reserved-byte key otherwise
  // equals the wanted one, so nothing but the key check keeps it out.
  const Case cases[] = {
      {"unaligned corner", RegionKey{256, 0, 0, 9, {}}},
      {"reserved byte", reserved},
      {"level 7", RegionKey{0, 0, 0, 7, {}}},
      {"level 11", RegionKey{0, 0, 0, 11, {}}},
      {"level 255", RegionKey{0, 0, 0, 255, {}}},
  };
  want(9, {{0, 0, 0}});
  frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    EXPECT_THAT(run(delivery({{c.key, flat_region()}})), testing::ElementsAre("added"));
    EXPECT_THAT(run(on::RegionsDirty{{c.key}}), testing::IsEmpty());
    // One warning comes from the delivery and one from the stale notice: both handlers check the
    // key before using it.
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(capture.contains("Skipped visual region"));
    for (const auto& set : side.get<VisualRegionLoader>()->loaded()) EXPECT_TRUE(set.empty());
    EXPECT_TRUE(side.get<VisualRegionLoader>()->regions().empty());
  }
  // Later frames behave normally: the wanted region is asked for and taken.
  EXPECT_THAT(frame(), testing::ElementsAre("request 9 (0,0,0)"));
  run(delivery({{key(9, {0, 0, 0}), flat_region()}}));
  EXPECT_TRUE(held(9, {0, 0, 0}));
}

TEST_F(Loader, RefusedStreamsLeaveAnEmptyRegionAndOneWarning) {
  // Half of a real stream, with the node count left as it was, so the data runs out before the
  // count is reached.
  voxel::compression_as::Sparse truncated = terrain_cell();
  truncated.buffer = voxel::compression_as::make_shared_bytes(
      std::vector<std::uint8_t>(truncated.buffer->begin(), truncated.buffer->begin() + truncated.buffer->size() / 2));
  voxel::compression_as::Sparse forged{voxel::compression_as::make_shared_bytes({1, 2, 3, 4, 5, 6, 7, 8}), 3};
  voxel::compression_as::Sparse no_nodes = terrain_cell();
  no_nodes.nodes = 0;
  voxel::compression_as::Sparse too_many = terrain_cell();
  // The largest 32-bit count on a real stream: the claimed number of nodes is far beyond what the
  // buffer can hold.
  too_many.nodes = 0xFFFFFFFFu;
  const std::pair<const char*, voxel::compression_as::Sparse> cases[] = {
      {"truncated", truncated}, {"forged", forged}, {"no nodes", no_nodes}, {"too many nodes", too_many}};

  int x = 0;
  for (const auto& [name, cell] : cases) {
    SCOPED_TRACE(name);
    // A new position per case, because the regions of earlier cases stay wanted and held and would
    // cause a delivery at the same place to be skipped.
    const glm::ivec3 position{x++, 0, 0};
    want(10, {position});
    logging::Capture capture;
    frame();
    run(delivery({{key(10, position), with_cell(cell)}}));
    const BrickTree tree = read(region(key(10, position)));  // waits for the decompression
    EXPECT_TRUE(voxel::testkit::same_voxels(tree, BrickTree()));
    EXPECT_THAT(frame(), testing::IsEmpty());  // held, so not asked for again
    EXPECT_THAT(frame(), testing::IsEmpty());
    // Exactly one line after two more frames: the outcome is looked at once and then forgotten, so
    // the warning does not repeat on later ticks.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, logging::Level::warn);
    EXPECT_THAT(capture.lines()[0].message, testing::HasSubstr("could not be decompressed"));
    EXPECT_TRUE(held(10, position));
  }
}

}  // namespace
}  // namespace chunk
