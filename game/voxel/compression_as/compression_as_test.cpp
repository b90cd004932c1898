/*
 * Drives mirrored and plain brick trees through real command buffers on worker threads and
 * compares what comes back with direct calls to the compressor. The fixture's helpers each submit
 * one buffer: a write, a decompression or a mapped read. Only the read waits, so a test reads the
 * object back before it looks at a decompression's outcome. The last test stands outside the
 * fixture and checks the limit on extents.
 */
#include "game/voxel/compression_as/compression_as.h"

#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "kestrine/kestrine.h"

namespace voxel::compression_as {
namespace {

using brick::BrickTree;
using kestrine::CommandBuffer;
using kestrine::Mapping;
using kestrine::Object;
using kestrine::View;
using kestrine::ViewDescriptor;
using world::IAxisAlignedBoundingBox;

// 256 voxels a side is 4 cells of 64, so this box covers all 4 x 4 x 4 = 64 root cells.
const glm::uvec3 kExtents{256, 256, 256};
const IAxisAlignedBoundingBox kWhole({0, 0, 0}, {256, 256, 256});

// A server-like context: brick trees carry their compressed mirror, worker threads run the jobs.
class CompressionAsContext : public ::testing::Test {
 protected:
  CompressionAsContext() {
    pool_.add_context(context_);
    pool_.start(2);
  }

  Object allocate_tree(bool with_mirror = true) {
    std::vector<kestrine::ProviderRef> providers;
    // Without a provider the object is a bare brick tree, which suits a decompression target whose
    // mirror is of no interest.
    if (with_mirror) providers.push_back(provider_);
    return context_.allocate<BrickTree>(kExtents, "Chunk", providers);
  }

  // Overwrites the tree with `source` through a command whose write declares `change`.
  void write(const Object& object, const BrickTree& source, const IAxisAlignedBoundingBox& change = kWhole) {
    CommandBuffer buffer("Write command buffer");
    const View<BrickTree> view = object.view<BrickTree>();
    // `copy_from` replaces the whole tree whatever `change` says; the box only tells derived
    // formats which part to refresh.
    buffer.record("Write tree", {ViewDescriptor<BrickTree>::write(view, change)},
                  [view, source](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(source); });
    context_.submit(std::move(buffer));
  }

  template <class F>
  F read_back(const Object& object) {
    CommandBuffer buffer("Map command buffer");
    Mapping<F> mapping = buffer.map_format(ViewDescriptor<F>::read(object.view<F>()));
    context_.submit(std::move(buffer));
    // Blocks until the mapped read has run, then returns a copy, so no mapping outlives the call
    // to hold up later writes.
    return *context_.wait_mapping(mapping);
  }

  std::shared_ptr<const DecompressionOutcome> decompress(const Object& object, CompressedBrickTree compressed) {
    CommandBuffer buffer("Decompress command buffer");
    auto outcome = decompress_to_brick_tree(buffer, std::move(compressed), object.view<BrickTree>());
    context_.submit(std::move(buffer));
    return outcome;
  }

  kestrine::Context context_ = kestrine::Context::create();
  kestrine::ProviderRef provider_ = compression_as_provider(0);
  // Declared last, so it is destroyed before the context it serves.
  kestrine::WorkerPool pool_;
};

TEST_F(CompressionAsContext, MirrorOfAWrittenTreeDecompressesToTheSameVoxels) {
  std::vector<BrickTree> sources;
  for (std::uint32_t seed = 1; seed <= 3; ++seed) sources.push_back(testkit::random_tree(seed, 20 * seed));
  sources.push_back(testkit::terrain_chunk());
  for (const BrickTree& source : sources) {
    const Object server = allocate_tree();
    write(server, source);
    const CompressedBrickTree mirror = read_back<CompressionAs>(server).tree;
    // The mirror grew from an empty tree through `refresh`, yet must equal a one-shot compression
    // at the same level.
    EXPECT_EQ(mirror, compress_tree(source, kExtents, 0));

    const Object client = allocate_tree(false);
    const auto outcome = decompress(client, mirror);
    const BrickTree result = read_back<BrickTree>(client);
    // Needs no wait of its own: the read above was submitted after the decompression and had to
    // follow its write.
    ASSERT_TRUE(outcome->finished());
    EXPECT_FALSE(outcome->error().has_value());
    EXPECT_TRUE(testkit::same_voxels(source, result));
    EXPECT_FALSE(brick::find_fault(result).has_value());
  }
}

TEST_F(CompressionAsContext, UpdatesRecompressOnlyTouchedCellsAndKeepEarlierCopies) {
  const Object object = allocate_tree();
  EXPECT_EQ(read_back<CompressionAs>(object).tree, create_compressed(kExtents)) << "a fresh mirror is empty";
  BrickTree first = testkit::random_tree(4, 64);
  write(object, first);
  const CompressedBrickTree before = read_back<CompressionAs>(object).tree;

  // A second tree, written with a box that covers cell 5 only: the mirror takes cell 5 from it, keeps the rest.
  const BrickTree second = testkit::random_tree(5, 64);
  // Cell indices run x + 4y + 16z, so cell 5 is (1, 1, 0) and its box starts at (64, 64, 0).
  const IAxisAlignedBoundingBox cell5({64, 64, 0}, {128, 128, 64});
  // The declared box is deliberately smaller than the real change: the other 63 cells of the
  // mirror go stale, which shows that they were not recompressed.
  write(object, second, cell5);
  const CompressedBrickTree after = read_back<CompressionAs>(object).tree;
  EXPECT_EQ(after.inner().contents[5], compress_tree(second, kExtents, 0).inner().contents[5]);
  for (unsigned i = 0; i < 64; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(after.inner().contents[i], before.inner().contents[i]) << "cell " << i;
  }
  EXPECT_EQ(before, compress_tree(first, kExtents, 0)) << "the earlier copy is a snapshot";
}

TEST_F(CompressionAsContext, DecompressingIntoAMirroredTreeRefreshesItsMirror) {
  const BrickTree source = testkit::terrain_chunk();
  const Object object = allocate_tree();
  write(object, testkit::random_tree(6, 30));
  const auto outcome = decompress(object, compress_tree(source, kExtents, 0));
  // Compared with the target's own final content, so this checks that mirror and parent agree; the
  // next line checks that the parent received the source.
  EXPECT_EQ(read_back<CompressionAs>(object).tree, compress_tree(read_back<BrickTree>(object), kExtents, 0));
  EXPECT_TRUE(testkit::same_voxels(source, read_back<BrickTree>(object)));
  EXPECT_FALSE(outcome->error().has_value());
}

TEST_F(CompressionAsContext, RefusedTreeLeavesTheTargetAndReportsWhy) {
  const Object object = allocate_tree(false);
  const BrickTree before = testkit::random_tree(7, 30);
  write(object, before);
  CompressedBrickTreeInner hostile;
  // Bits 1 and 2 are set. Cell 1 is valid, and cell 2 claims one node, which passes the count
  // check, but its three bytes are no zstd frame.
  hostile.mask = 0b110;
  hostile.contents[1] = Homogenous{5};
  hostile.contents[2] = Sparse{make_shared_bytes({1, 2, 3}), 1};
  const auto outcome = decompress(object, CompressedBrickTree(hostile));
  // Exact equality also shows that the valid cell 1 was not applied: cells are replaced only after
  // every sparse cell has been checked.
  EXPECT_EQ(read_back<BrickTree>(object), before);
  // `error()` is also empty while the command is pending, so completion is asserted first.
  ASSERT_TRUE(outcome->finished());
  ASSERT_TRUE(outcome->error().has_value());
  EXPECT_EQ(outcome->error()->kind, DecompressionError::Kind::frame);
  EXPECT_EQ(outcome->error()->cell, 2u);
}

TEST(CompressionAsDeathTest, ExtentsAbove256AreRefused) {
  kestrine::Context context = kestrine::Context::create();
  const kestrine::ProviderRef providers[] = {compression_as_provider(0)};
  EXPECT_DEATH(context.allocate<BrickTree>({257, 1, 1}, "Chunk", providers), "Extents out-of-range\\.");
  // Zero extents are accepted; only values above 256 stop the program.
  const Object zero = context.allocate<BrickTree>({0, 0, 0}, "Chunk", providers);
  EXPECT_TRUE(zero);
}

}  // namespace
}  // namespace voxel::compression_as
