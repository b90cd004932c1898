// Compressed trees cross threads: one owner keeps updating its value copy-on-write while other threads hold
// snapshots, decompress them with their own contexts and drop them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/compression_as/test_trees.h"

namespace voxel::compression_as {
namespace {

TEST(CompressionStress, SnapshotsStayConsistentWhileTheOwnerUpdates) {
  constexpr int kReaders = 4;
  constexpr int kUpdates = 60;
  brick::BrickTree tree = testing::random_tree(1, 24);
  CompressedBrickTree owner = compress_tree(tree, {256, 256, 256}, 0);

  std::atomic<const CompressedBrickTree*> published{nullptr};
  std::vector<CompressedBrickTree> history;  // every published snapshot, kept alive by the owner thread
  history.reserve(kUpdates + 1);
  history.push_back(owner);
  published.store(&history.back(), std::memory_order_release);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const CompressedBrickTree snapshot = *published.load(std::memory_order_acquire);
        const CompressedBrickTreeInner before = snapshot.inner();
        brick::BrickTree target;
        if (!decompress_into(target, snapshot) || brick::find_fault(target)) failures.fetch_add(1);
        if (!(snapshot.inner() == before)) failures.fetch_add(1);
      }
    });
  }
  for (int update = 0; update < kUpdates; ++update) {
    const brick::BrickTree next = testing::random_tree(100 + update, 24);
    const unsigned cell = static_cast<unsigned>(update * 7 % 64);
    const glm::ivec3 low(cell % 4 * 64, cell / 4 % 4 * 64, cell / 16 * 64);
    const world::IAxisAlignedBoundingBox change(low, low + 64);
    update_compressed(next, owner, std::span(&change, 1), 0);
    history.push_back(owner);
    published.store(&history.back(), std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace voxel::compression_as
