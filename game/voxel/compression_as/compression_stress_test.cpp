// Compressed trees cross threads: one owner keeps updating its value copy-on-write while other threads hold
// snapshots, decompress them with their own contexts and drop them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/testing/trees.h"

namespace voxel::compression_as {
namespace {

// The owner publishes a new value after each one-cell update while readers copy whichever is
// current, decode it and check that it did not change under them.
TEST(CompressionStress, SnapshotsStayConsistentWhileTheOwnerUpdates) {
  constexpr int kReaders = 4;
  constexpr int kUpdates = 60;
  brick::BrickTree tree = testkit::random_tree(1, 24);
  CompressedBrickTree owner = compress_tree(tree, {256, 256, 256}, 0);

  std::atomic<const CompressedBrickTree*> published{nullptr};
  std::vector<CompressedBrickTree> history;  // every published snapshot, kept alive by the owner thread
  // Readers follow raw pointers into this vector, so it must not reallocate: one initial value
  // plus 60 updates fit in the 61 reserved places.
  history.reserve(kUpdates + 1);
  history.push_back(owner);
  // Pairs with the readers' acquire load, so a reader that sees the pointer also sees the finished
  // element behind it.
  published.store(&history.back(), std::memory_order_release);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        // Takes the reader's own copy, which shares its content with the owner's history.
        const CompressedBrickTree snapshot = *published.load(std::memory_order_acquire);
        // A separate copy of the content, compared after decoding to catch an update that wrote
        // into shared data instead of detaching first.
        const CompressedBrickTreeInner before = snapshot.inner();
        brick::BrickTree target;
        if (!decompress_into(target, snapshot) || brick::find_fault(target)) failures.fetch_add(1);
        if (!(snapshot.inner() == before)) failures.fetch_add(1);
      }
    });
  }
  for (int update = 0; update < kUpdates; ++update) {
    const brick::BrickTree next = testkit::random_tree(100 + update, 24);
    // 7 and 64 have no common factor, so the 60 updates hit 60 different cells. Update 10 gives 70
    // % 64 = 6, whose low corner is (128, 64, 0).
    const unsigned cell = static_cast<unsigned>(update * 7 % 64);
    const glm::ivec3 low(cell % 4 * 64, cell / 4 % 4 * 64, cell / 16 * 64);
    const world::IAxisAlignedBoundingBox change(low, low + 64);
    // `owner` still shares its content with the last history entry here, so this call must leave
    // that entry as it was.
    update_compressed(next, owner, std::span(&change, 1), 0);
    history.push_back(owner);
    published.store(&history.back(), std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  // Joined before `history` and `published` go out of scope, since the readers use both by
  // reference.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace voxel::compression_as

namespace voxel::compression_as {
namespace {

// Many mirrored trees written, mapped and decompressed at once: each worker compresses and decompresses with its
// own contexts.
TEST(CompressionStress, MirrorsUpdateInParallelOnWorkers) {
  kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(3);
  const kestrine::ProviderRef providers[] = {compression_as_provider(0)};
  // More trees than the three workers, so jobs queue up and threads move from one tree to another.
  constexpr int kTrees = 12;
  std::vector<brick::BrickTree> sources;
  std::vector<kestrine::Object> objects;
  for (int t = 0; t < kTrees; ++t) {
    sources.push_back(testkit::random_tree(200 + t, 16));
    objects.push_back(context.allocate<brick::BrickTree>({256, 256, 256}, "Chunk", providers));
  }
  const world::IAxisAlignedBoundingBox whole({0, 0, 0}, {256, 256, 256});
  std::vector<kestrine::Mapping<CompressionAs>> mappings;
  for (int t = 0; t < kTrees; ++t) {
    kestrine::CommandBuffer buffer("Write command buffer");
    const auto view = objects[t].view<brick::BrickTree>();
    // The closure owns a copy of the source because it runs later, on a worker.
    buffer.record("Write tree", {kestrine::ViewDescriptor<brick::BrickTree>::write(view, whole)},
                  [view, source = sources[t]](kestrine::CommandContext ctx) {
                    ctx.view_mut(view)->copy_from(source);
                  });
    const auto mirror = objects[t].view<CompressionAs>();
    // Recorded after the write in the same buffer, so the mapping shows the mirror already
    // refreshed from it.
    mappings.push_back(buffer.map_format(kestrine::ViewDescriptor<CompressionAs>::read(mirror)));
    context.submit(std::move(buffer));
  }
  std::vector<kestrine::Object> targets;
  std::vector<std::shared_ptr<const DecompressionOutcome>> outcomes;
  for (int t = 0; t < kTrees; ++t) {
    // Copies the tree out of a temporary mapping, which ends with this statement. Later trees may
    // still be compressing while this one's decompression is submitted.
    const CompressedBrickTree mirror = context.wait_mapping(mappings[t])->tree;
    targets.push_back(context.allocate<brick::BrickTree>({256, 256, 256}, "Copy"));
    kestrine::CommandBuffer buffer("Decompress command buffer");
    outcomes.push_back(decompress_to_brick_tree(buffer, mirror, targets.back().view<brick::BrickTree>()));
    context.submit(std::move(buffer));
  }
  for (int t = 0; t < kTrees; ++t) {
    kestrine::CommandBuffer buffer("Map command buffer");
    const auto target = targets[t].view<brick::BrickTree>();
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<brick::BrickTree>::read(target));
    context.submit(std::move(buffer));
    // Maps the target after its decompression, so equal voxels show that the cells arrived.
    EXPECT_TRUE(testkit::same_voxels(sources[t], *context.wait_mapping(mapping))) << "tree " << t;
    // An empty error alone could also mean that the command had not run; the comparison above
    // rules that out.
    EXPECT_FALSE(outcomes[t]->error().has_value());
  }
}

}  // namespace
}  // namespace voxel::compression_as
