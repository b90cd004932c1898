// Scene over a recording ray marcher, a stand-in camera and real Kestrine with its worker pool: radii, which chunks
// and regions are uploaded when, and what the grid rewrite receives.
#include "game/client/graphics/scene/scene.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sanitizers.h"

#include "game/voxel/testing/trees.h"

namespace graphics::scene {
namespace {

using framework::InstallSystem;
using ray_marcher::EMPTY_INTERSECTION_POINTER;
using voxel::brick::BrickTree;

// The camera as the scene reads it; tests move it.
struct StandInCamera {
  explicit StandInCamera(framework::ContextHandle) {
    const CameraProjection projection = camera_projection({320, 180}, 0.785f);
    inverse = projection.inverse_projection;
  }
  const game::world::Transform& transform() const { return where; }
  const glm::mat4& inverse_projection() const { return inverse; }
  std::uint32_t render_width() const { return 320; }
  std::uint32_t render_height() const { return 180; }

  game::world::Transform where;
  glm::mat4 inverse{1.0f};
};

// Records every upload and grid rewrite; hands out page-aligned offsets from the second page on.
struct RecordingMarcher {
  explicit RecordingMarcher(framework::ContextHandle) {}

  base::Result<ray_marcher::SharedIntersectionAllocation, hal::gpu::BufferFull> upload_intersection(
      std::span<const std::uint64_t> words) {
    if (refuse) {
      ++refusals;
      return base::Err(hal::gpu::BufferFull{words.size() * 8, 0});
    }
    uploads.emplace_back(words.begin(), words.end());
    const std::uint32_t pages = static_cast<std::uint32_t>((words.size() * 8 + 8191) / 8192);
    const hal::gpu::DynamicBufferHandle handle{7, next_offset, pages};
    next_offset += 8192 * std::max(pages, 1u);
    return ray_marcher::SharedIntersectionAllocation(
        std::make_shared<const ray_marcher::IntersectionAllocation>(handle, releases));
  }
  void write_grid(const std::array<ray_marcher::GridLevel, ray_marcher::kGridLevels>& levels) {
    ++grid_writes;
    for (std::uint32_t l = 0; l < ray_marcher::kGridLevels; ++l) windows[l] = levels[l].window;
    ray_marcher::write_grid_entries(grid, levels);
  }

  bool refuse = false;
  int refusals = 0;
  std::uint32_t next_offset = 8192;
  std::vector<std::vector<std::uint64_t>> uploads;
  int grid_writes = 0;
  std::array<world::IAxisAlignedBoundingBox, ray_marcher::kGridLevels> windows;
  ray_marcher::Grid grid;
  std::shared_ptr<ray_marcher::ReleaseQueue> releases = std::make_shared<ray_marcher::ReleaseQueue>();
};

using TestScene = BasicScene<StandInCamera, RecordingMarcher>;

BrickTree one_voxel(const glm::ivec3& at, std::uint32_t word) {
  return voxel::testkit::tree_from([&](int x, int y, int z) { return glm::ivec3(x, y, z) == at ? word : 0u; });
}

int left_out_warnings(const logging::Capture& capture) {
  int count = 0;
  for (const logging::Line& line : capture.lines()) count += line.message.find("left out") != std::string::npos;
  return count;
}

class SceneTest : public ::testing::Test {
 protected:
  explicit SceneTest(bool workers = true) {
    pool.add_context(data);
    if (workers) pool.start(2);
    side.flush(InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, provider);
    side.flush(InstallSystem::of<TestScene>());
  }
  ~SceneTest() override { side.flush(framework::UninstallSystem::of<TestScene>()); }

  framework::RefMut<RecordingMarcher> marcher() { return side.get_mut<RecordingMarcher>(); }
  // One frame as the client runs it: the loader's FrameTick, then the scene's FrameUpdate.
  void frame() { side.flush(timing::FrameTick{}, FrameUpdate{}); }
  void update() { side.flush(FrameUpdate{}); }
  // Frames until no generation is pending (bounded): regions the loader adopts in one frame's FrameTick are seen
  // by the next frame's update, queued, and uploaded once their fence has completed.
  void settle() {
    ASSERT_TRUE(frames_until([&] { return side.get<TestScene>()->pending_generations() == 0; }, [&] { frame(); }, 4))
        << side.get<TestScene>()->pending_generations() << " generations still pending";
  }
  // Calls `step` (at least `least` times) until `done` holds, bounded generously in time rather than in steps: the
  // generations are built on the workers, which a busy machine runs late however many steps pass meanwhile.
  template <class Done, class Step>
  static bool frames_until(Done done, Step step, int least = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 * base::kTimeScale);
    for (int i = 0; i < least || !done(); ++i) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  kestrine::Object load(const glm::ivec3& chunk, const BrickTree& tree) {
    const kestrine::Object object = side.get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS);
    write(object, tree);
    side.get_mut<chunk::ChunkMap>()->load_chunk(chunk, object, false);
    side.run();
    return object;
  }
  void write(const kestrine::Object& object, const BrickTree& tree) {
    kestrine::CommandBuffer buffer("Test write");
    const kestrine::View<BrickTree> view = object.view<BrickTree>();
    buffer.record("Write tree",
                  {kestrine::ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}))},
                  [view, tree](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(tree); });
    data.submit(std::move(buffer));
  }
  void move_camera(const glm::ivec3& voxel) {
    side.get_mut<StandInCamera>()->where.position = voxel << 8;  // 24.8 fixed point
  }
  std::uint32_t texel(std::uint32_t level, const glm::ivec3& cell) {
    const glm::ivec3 i = cell & 15;
    return marcher()->grid[ray_marcher::grid_index(level, i.x, i.y, i.z)].entry_pointer;
  }

  std::shared_ptr<const ray_marcher::intersection_as::IntersectionAsProvider> provider =
      std::make_shared<const ray_marcher::intersection_as::IntersectionAsProvider>();
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

TEST(SceneRadii, FollowTheProjectionTheBiasAndTheRenderDistance) {
  struct Case {
    std::uint32_t height;
    std::uint32_t distance;
    std::array<std::uint32_t, 3> radii;
  };
  const Case cases[] = {
      {720, 8191, {2, 2, 7}},  {1080, 8191, {3, 3, 7}}, {2160, 8191, {6, 6, 7}},
      {1080, 300, {1, 1, 1}},  {2160, 300, {1, 1, 1}},  {1080, 8192, {3, 3, 7}},
      {1080, 0xFFFF'FFFFu, {3, 3, 7}},  // aliasing guard: never past 7
      {1080, 1000, {3, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.distance);
    const std::uint32_t width = c.height * 16 / 9;
    const CameraProjection projection = camera_projection({width, c.height}, 0.785f);
    EXPECT_EQ(level_of_detail_radii(projection.inverse_projection, width, c.height, 0.55f, c.distance), c.radii);
  }
  // The bias is clamped to 0.1..1.
  const CameraProjection projection = camera_projection({1920, 1080}, 0.785f);
  EXPECT_EQ(level_of_detail_radii(projection.inverse_projection, 1920, 1080, 50.0f, 8191)[0], 6u);
  EXPECT_EQ(level_of_detail_radii(projection.inverse_projection, 1920, 1080, -1.0f, 8191)[0], 1u);
}

TEST_F(SceneTest, TheFirstUpdateWritesAnEmptyGridAndAsksForTheBoxes) {
  update();
  EXPECT_EQ(marcher()->grid_writes, 1);
  for (const ray_marcher::GridTexel& t : marcher()->grid) ASSERT_EQ(t.entry_pointer, EMPTY_INTERSECTION_POINTER);
  EXPECT_EQ(side.get<TestScene>()->radii(), (std::array<std::uint32_t, 3>{2, 2, 7}));
  auto requests = side.get<chunk::VisualRegionLoader>()->edit_requests();
  EXPECT_EQ((*requests)[0].wanted.cell_count(), 125u);
  EXPECT_EQ((*requests)[1].wanted.cell_count(), 125u);
  EXPECT_EQ((*requests)[2].wanted.cell_count(), 15u * 15u * 15u);
  // Nothing changed: the next update does nothing.
  update();
  EXPECT_EQ(marcher()->grid_writes, 1);
}

TEST_F(SceneTest, LoadedRegionsAreUploadedOnceTheirFenceCompletes) {
  load({1, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  settle();
  ASSERT_EQ(marcher()->uploads.size(), 1u);
  const std::uint32_t pointer = texel(0, {1, 0, 0});
  EXPECT_NE(pointer, EMPTY_INTERSECTION_POINTER);
  EXPECT_EQ(pointer, 8192 / 4 + 12) << "the root lies at word 12 of a one-voxel chunk";
  // The window holds the camera's chunk and the uploaded one.
  EXPECT_EQ(marcher()->windows[0], world::IAxisAlignedBoundingBox({0, 0, 0}, {512, 256, 256}));
  settle();
  EXPECT_EQ(marcher()->uploads.size(), 1u) << "a region is uploaded again only when its object changes";
}

TEST_F(SceneTest, ChangedChunksAreUploadedInTheSameFrameOnlyInsideTheBox) {
  const kestrine::Object near = load({0, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  load({3, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));  // one chunk outside the level-0 box (radius 2)
  settle();
  const std::size_t before = marcher()->uploads.size();
  write(near, one_voxel({9, 9, 9}, 0x8000'0ABCu));
  side.flush(chunk::on::ChunkChanged{{0, 0, 0}}, chunk::on::ChunkChanged{{0, 0, 0}},
             chunk::on::ChunkChanged{{3, 0, 0}}, chunk::on::ChunkChanged{{1, 1, 1}});  // the last is not loaded
  update();
  ASSERT_EQ(marcher()->uploads.size(), before + 1) << "twice the same chunk: one upload; the others dropped";
  // The edit is in what was uploaded, in this frame.
  const std::vector<std::uint64_t>& words = marcher()->uploads.back();
  EXPECT_EQ(words[0] >> 32, 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(words[1]), 0x8000'0ABCu);
  const std::uint32_t pointer = texel(0, {0, 0, 0});
  // The loader's copy shares the chunk's object: later frames upload nothing over the edit.
  settle();
  EXPECT_EQ(marcher()->uploads.size(), before + 1);
  EXPECT_EQ(texel(0, {0, 0, 0}), pointer);
}

TEST_F(SceneTest, MovingWithinAChunkRebuildsNothingAndIntoTheNextRebuilds) {
  update();
  const int writes = marcher()->grid_writes;
  move_camera({200, 100, 30});
  update();
  EXPECT_EQ(marcher()->grid_writes, writes);
  move_camera({256, 100, 30});
  update();
  EXPECT_EQ(marcher()->grid_writes, writes + 1);
  EXPECT_EQ(side.get<TestScene>()->camera_chunk(), glm::ivec3(1, 0, 0));
}

TEST_F(SceneTest, ALoadedChunkWithoutUploadWidensTheLevelZeroWindowOnly) {
  // An empty chunk: its upload has entry pointer 0, so only its being loaded counts.
  load({-2, 0, 0}, BrickTree());
  settle();
  EXPECT_EQ(texel(0, {-2, 0, 0}), 0u);
  EXPECT_EQ(marcher()->windows[0], world::IAxisAlignedBoundingBox({-512, 0, 0}, {256, 256, 256}));
  EXPECT_EQ(marcher()->windows[1], world::IAxisAlignedBoundingBox({0, 0, 0}, {512, 512, 512}));
}

// Nothing but frames follows the refusals: the scene tries again on its own.
TEST_F(SceneTest, ARefusedUploadLeavesTheCellEmptyAndIsTriedAgainEveryFrame) {
  marcher()->refuse = true;
  load({1, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  logging::Capture capture;
  settle();
  EXPECT_EQ(texel(0, {1, 0, 0}), EMPTY_INTERSECTION_POINTER);
  const int refusals = marcher()->refusals;
  for (int i = 0; i < 3; ++i) settle();
  EXPECT_GT(marcher()->refusals, refusals);
  EXPECT_EQ(left_out_warnings(capture), 1) << "one warning for the cell, not one per attempt";
  marcher()->refuse = false;
  settle();
  EXPECT_NE(texel(0, {1, 0, 0}), EMPTY_INTERSECTION_POINTER);
}

TEST_F(SceneTest, ARefusedReuploadKeepsTheOldUploadDrawnUntilTheEditGoesIn) {
  const kestrine::Object chunk = load({1, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  settle();
  const std::uint32_t old_pointer = texel(0, {1, 0, 0});
  ASSERT_NE(old_pointer, EMPTY_INTERSECTION_POINTER);
  const std::size_t uploads = marcher()->uploads.size();
  write(chunk, one_voxel({9, 9, 9}, 0x8000'0ABCu));
  marcher()->refuse = true;
  logging::Capture capture;
  side.flush(chunk::on::ChunkChanged{{1, 0, 0}});
  update();
  const int refusals = marcher()->refusals;
  EXPECT_GE(refusals, 1);
  EXPECT_EQ(texel(0, {1, 0, 0}), old_pointer);
  for (int i = 0; i < 3; ++i) settle();
  EXPECT_GT(marcher()->refusals, refusals) << "the refused chunk stays wanted";
  EXPECT_EQ(texel(0, {1, 0, 0}), old_pointer);
  EXPECT_EQ(left_out_warnings(capture), 1);
  marcher()->refuse = false;
  settle();
  ASSERT_EQ(marcher()->uploads.size(), uploads + 1);
  EXPECT_EQ(static_cast<std::uint32_t>(marcher()->uploads.back()[1]), 0x8000'0ABCu) << "the edit is what went in";
  const std::uint32_t pointer = texel(0, {1, 0, 0});
  EXPECT_NE(pointer, EMPTY_INTERSECTION_POINTER);
  EXPECT_NE(pointer, old_pointer);
  // In, it stays: later frames upload nothing more.
  settle();
  EXPECT_EQ(marcher()->uploads.size(), uploads + 1);
  EXPECT_EQ(texel(0, {1, 0, 0}), pointer);
}

TEST_F(SceneTest, ARefusedUploadAfterACameraJumpLeavesNoOtherRegionInTheCell) {
  load({1, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  load({17, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));  // the same grid cell, outside the box
  settle();
  ASSERT_NE(texel(0, {1, 0, 0}), EMPTY_INTERSECTION_POINTER);
  marcher()->refuse = true;
  move_camera({16 * 256, 0, 0});
  side.flush(chunk::on::ChunkChanged{{17, 0, 0}});
  update();
  EXPECT_EQ(texel(0, {17, 0, 0}), EMPTY_INTERSECTION_POINTER) << "chunk (1, 0, 0)'s upload drawn at (17, 0, 0)";
  marcher()->refuse = false;
  settle();
  EXPECT_NE(texel(0, {17, 0, 0}), EMPTY_INTERSECTION_POINTER);
}

class SceneWithoutWorkers : public SceneTest {
 protected:
  SceneWithoutWorkers() : SceneTest(false) {}
};

TEST_F(SceneWithoutWorkers, ARegionThatLeavesTheBoxWhileItsFenceIsPendingUploadsNothing) {
  load({2, 0, 0}, one_voxel({1, 2, 3}, 0x8000'0FFFu));
  frame();
  frame();
  frame();  // the loader adopted the chunk; the scene queued it behind a fence nobody runs yet
  ASSERT_EQ(side.get<TestScene>()->pending_generations(), 1u);
  move_camera({-256 * 3, 0, 0});  // chunk (2, 0, 0) leaves the level-0 box
  update();
  pool.start(2);
  ASSERT_TRUE(frames_until([&] { return side.get<TestScene>()->pending_generations() == 0; }, [&] { update(); }))
      << side.get<TestScene>()->pending_generations() << " generations still pending";
  EXPECT_TRUE(marcher()->uploads.empty());
  EXPECT_EQ(texel(0, {2, 0, 0}), EMPTY_INTERSECTION_POINTER);
}

}  // namespace
}  // namespace graphics::scene
