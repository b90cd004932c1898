// RayMarcher on lavapipe: what the GPU holds after construction, where uploads land, when pages are freed, when the
// bind group is rebuilt, and what a refused upload leaves.
#include "game/client/graphics/ray_marcher/ray_marcher.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::ray_marcher {
namespace {

using graphics::testing::GpuHarness;

// Copies instead of casting the pointer, which keeps alignment and aliasing rules intact. Bytes at
// the end that do not fill a whole T are dropped.
template <class T>
std::vector<T> as_vector(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Each test gets its own device and a freshly installed RayMarcher, so page numbers are
// predictable: page 0 holds the empty node and the first upload starts at page 1.
struct RayMarcherTest : ::testing::Test {
  RayMarcherTest() { gpu.context().flush(framework::InstallSystem::of<RayMarcher>()); }
  framework::RefMut<RayMarcher> marcher() { return gpu.context().get_mut<RayMarcher>(); }
  std::vector<std::uint32_t> words(std::size_t units, std::uint64_t value) {
    return std::vector<std::uint32_t>(2 * units, static_cast<std::uint32_t>(value));
  }
  // Takes a size in bytes but uploads 8-byte units, so pass a multiple of 8. A refusal records a
  // failure and returns null; a test that goes on to dereference the result should check it first.
  SharedIntersectionAllocation upload(std::size_t bytes) {
    std::vector<std::uint64_t> units(bytes / 8, 0x1234'5678'9ABC'DEF0u);
    auto result = marcher()->upload_intersection(units);
    EXPECT_TRUE(result.has_value());
    return result.has_value() ? std::move(result).value() : nullptr;
  }

  GpuHarness gpu;
};

TEST_F(RayMarcherTest, StartsEmptyWithTheMarchMasksInPlace) {
  // The texture is read only after a FramePrepare, the step that brings the grid to the GPU.
  gpu.context().flush(FramePrepare{});
  const hal::gpu::Texture texture = marcher()->grid_texture();
  EXPECT_EQ(texture.descriptor().label, kGridTextureLabel);
  auto texels = gpu.device().read_texture(texture);
  ASSERT_TRUE(texels.has_value());
  const std::vector<std::uint32_t> grid = as_vector<std::uint32_t>(texels.value());
  // A texel is two 32-bit words, the pointer first, hence the 2 * n and 2 * n + 1 below.
  ASSERT_EQ(grid.size(), 2u * kGridTexels);
  for (std::uint32_t n = 0; n < kGridTexels; ++n) {
    ASSERT_EQ(grid[2 * n], EMPTY_INTERSECTION_POINTER) << n;
    ASSERT_EQ(grid[2 * n + 1], 0u) << n;
  }

  const hal::gpu::Buffer data = marcher()->march_grid_data_buffer().buffer();
  auto masks = gpu.device().read_buffer(data, kMarchMasksOffset, sizeof(MarchMasks));
  ASSERT_TRUE(masks.has_value());
  EXPECT_EQ(std::memcmp(masks.value().data(), march_masks().data(), sizeof(MarchMasks)), 0);
  // Everything in front of the masks must still be zero, as no grid has been written yet.
  auto indices = gpu.device().read_buffer(data, 0, kMarchMasksOffset);
  ASSERT_TRUE(indices.has_value());
  for (std::byte b : indices.value()) ASSERT_EQ(b, std::byte{0});
  EXPECT_EQ(marcher()->object_buffer().size(), kObjectBufferSize);
}

TEST_F(RayMarcherTest, UploadsLandAfterTheEmptyNodeAndTheGridReachesTheTexture) {
  const SharedIntersectionAllocation first = upload(24);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->byte_offset(), hal::gpu::kDynamicBufferPageSize);  // never 0: the empty node's page
  // Reads the empty node's page and the 24 bytes behind it. In 8-byte units the upload starts at
  // 8192 / 8 = 1024 and its third and last unit is 1026.
  auto bytes = gpu.device().read_buffer(marcher()->intersection_buffer().buffer().buffer(), 0, 8192 + 24);
  ASSERT_TRUE(bytes.has_value());
  const std::vector<std::uint64_t> units = as_vector<std::uint64_t>(bytes.value());
  EXPECT_EQ(units[0], 0u);  // the empty node: mask 0
  EXPECT_EQ(units[1024], 0x1234'5678'9ABC'DEF0u);
  EXPECT_EQ(units[1026], 0x1234'5678'9ABC'DEF0u);

  std::vector<GridSlot> level0(kGridCellsPerLevel), level1(kGridCellsPerLevel), level2(kGridCellsPerLevel);
  // Cells wrap: -256 is chunk -1, which lands in cell 15 of 16. Pointers count 32-bit words, so
  // byte offset 8192 plus two words becomes 2050.
  level0[grid_index(0, 15, 0, 0)] = {{-256, 0, 0}, true, first->byte_offset() / 4 + 2};
  // Level 1 cells are 512 wide, so (512, 1024, 1536) is cell (1, 2, 3). Each vector holds one
  // level, so its index uses level 0 here, while the texture index below uses level 1. Pointer 0
  // is a real value, distinct from EMPTY_INTERSECTION_POINTER.
  level1[grid_index(0, 1, 2, 3)] = {{512, 1024, 1536}, true, 0};
  marcher()->write_grid({GridLevel{{{-256, 0, 0}, {0, 256, 256}}, level0},
                         GridLevel{{{0, 0, 0}, {2048, 2048, 2048}}, level1}, GridLevel{{}, level2}});
  gpu.context().flush(FramePrepare{});
  auto texels = gpu.device().read_texture(marcher()->grid_texture());
  ASSERT_TRUE(texels.has_value());
  const std::vector<std::uint32_t> grid = as_vector<std::uint32_t>(texels.value());
  // Walks the texels of all levels, so a slot written to a wrong place fails as well as a missing
  // one.
  for (std::uint32_t n = 0; n < kGridTexels; ++n) {
    std::uint32_t expected = EMPTY_INTERSECTION_POINTER;
    if (n == grid_index(0, 15, 0, 0)) expected = 8192 / 4 + 2;
    if (n == grid_index(1, 1, 2, 3)) expected = 0;
    ASSERT_EQ(grid[2 * n], expected) << n;
  }
}

TEST_F(RayMarcherTest, ReleasedPagesAreFreedOnTheNextFrameUpdate) {
  // Two pages, so the test also shows that the second page is freed along with the first.
  SharedIntersectionAllocation held = upload(8192 * 2);
  const std::uint64_t first_page = held->byte_offset() / hal::gpu::kDynamicBufferPageSize;
  EXPECT_EQ(held->handle().pages, 2u);
  SharedIntersectionAllocation second_holder = held;
  // Dropping one of two holders must release nothing, even after the FrameUpdate below.
  held.reset();
  EXPECT_TRUE(marcher()->intersection_buffer().pages().in_use(first_page)) << "a holder remains";
  gpu.context().flush(FrameUpdate{});
  EXPECT_TRUE(marcher()->intersection_buffer().pages().in_use(first_page));
  // Released on another thread: the pages stay taken until the next FrameUpdate.
  std::thread([released = std::move(second_holder)]() mutable { released.reset(); }).join();
  EXPECT_TRUE(marcher()->intersection_buffer().pages().in_use(first_page));
  EXPECT_TRUE(marcher()->intersection_buffer().pages().in_use(first_page + 1));
  // An upload made between the release and the next FrameUpdate must not be given the released
  // page.
  const SharedIntersectionAllocation meanwhile = upload(8);
  EXPECT_NE(meanwhile->byte_offset() / hal::gpu::kDynamicBufferPageSize, first_page);
  // This update drains the release from the other thread; only now do both pages become free.
  gpu.context().flush(FrameUpdate{});
  EXPECT_FALSE(marcher()->intersection_buffer().pages().in_use(first_page));
  EXPECT_FALSE(marcher()->intersection_buffer().pages().in_use(first_page + 1));
  EXPECT_TRUE(marcher()->intersection_buffer().pages().in_use(0)) << "the empty node's page is never freed";
}

TEST_F(RayMarcherTest, TheBindGroupIsRebuiltOnlyAfterABufferWasReplaced) {
  // Starts with two pages, the empty node's and one more, and may grow to 1 MiB, so the test
  // decides exactly when growth happens.
  marcher()->reset_intersection_buffer({16384, 1u << 20});
  gpu.context().flush(FramePrepare{});
  // The group's shared object names it: a rebuilt group is a new one.
  const std::shared_ptr<const void> before = marcher()->bind_group().keep_alive();
  gpu.context().flush(FrameUpdate{}, FramePrepare{});
  // Holding `before` keeps that object alive, so its address cannot be reused and comparing
  // pointers does tell a kept group from a new one.
  EXPECT_EQ(marcher()->bind_group().keep_alive(), before) << "nothing grew";
  const SharedIntersectionAllocation small = upload(8192);  // fits the second page
  gpu.context().flush(FramePrepare{});
  EXPECT_EQ(marcher()->bind_group().keep_alive(), before);
  const hal::gpu::Buffer old_buffer = marcher()->intersection_buffer().buffer().buffer();
  // Both pages are taken by now, so three more cannot fit and the buffer has to be replaced by a
  // larger one.
  const SharedIntersectionAllocation grown = upload(3 * 8192);
  EXPECT_GT(marcher()->intersection_buffer().buffer().size(), 16384u);
  gpu.context().flush(FramePrepare{});
  EXPECT_NE(marcher()->bind_group().keep_alive(), before);
  // The content moved with the growth.
  auto bytes = gpu.device().read_buffer(marcher()->intersection_buffer().buffer().buffer(), small->byte_offset(), 8);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(as_vector<std::uint64_t>(bytes.value())[0], 0x1234'5678'9ABC'DEF0u);
  EXPECT_FALSE(marcher()->intersection_buffer().buffer().buffer() == old_buffer);
}

TEST_F(RayMarcherTest, AnUploadPastTheLimitIsRefusedAndTakesNothing) {
  // Initial size and limit are equal, so growth is ruled out and an upload either fits the one
  // free page or is refused.
  marcher()->reset_intersection_buffer({16384, 16384});
  std::vector<std::uint64_t> units(2048);  // 16 KiB: with the empty node's page it cannot fit
  auto refused = marcher()->upload_intersection(units);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().limit_bytes, 16384u);
  // The refusal must not leave page 1 marked as taken; the one-page upload below then gets exactly
  // that page, at 8192.
  EXPECT_FALSE(marcher()->intersection_buffer().pages().in_use(1));
  const SharedIntersectionAllocation fits = upload(8192);
  EXPECT_EQ(fits->byte_offset(), 8192u);
}

// Resetting the last holder only queues the handle. The stop comes in the following FrameUpdate,
// when the handle is freed against the buffer that has replaced its own. EXPECT_DEATH runs the
// block in a child process, so the harness is created inside it.
TEST(RayMarcherDeathTest, AHandleOfAnotherBufferStops) {
  EXPECT_DEATH(
      {
        GpuHarness gpu;
        gpu.context().flush(framework::InstallSystem::of<RayMarcher>());
        std::vector<std::uint64_t> units(1);
        SharedIntersectionAllocation stale = gpu.context().get_mut<RayMarcher>()->upload_intersection(units).value();
        gpu.context().get_mut<RayMarcher>()->reset_intersection_buffer({});
        stale.reset();
        gpu.context().flush(FrameUpdate{});
      },
      "Attempted to free handle that belonged to separate allocation.");
}

}  // namespace
}  // namespace graphics::ray_marcher
