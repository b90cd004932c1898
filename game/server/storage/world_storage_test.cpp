/*
 * Builds framework contexts the way a server would and checks the store behind their handles: what
 * it holds at the start, what comes back after a commit, how large it says it is and how its
 * failures show. The fixture installs both handles on the default backend. The tests of failing
 * stores build their own context, because a replacement factory has to be set before WorldStorage
 * is installed and opens the database.
 */
#include "game/server/storage/world_storage.h"

#include <gtest/gtest.h>

#include "game/server/storage/records.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "tarnlock/lib.h"
#include "velk/page_store/cached_file.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/test_backend.h"

namespace storage {
namespace {

using tarnlock::Tarnlock;

class WorldStorageTest : public testing::Test {
 protected:
  // Only the handles are named here; WorldStorage comes in as their dependency, so the tests can
  // also get it from the context.
  WorldStorageTest() {
    side.flush(framework::InstallSystem::of<DatabaseHandle>(), framework::InstallSystem::of<DatabaseReadHandle>());
  }
  std::shared_ptr<velk::Database> writer() const { return side.get<DatabaseHandle>()->database; }
  std::shared_ptr<velk::Database> reader() const { return side.get<DatabaseReadHandle>()->database; }
  framework::Context side;
};

TEST_F(WorldStorageTest, BothHandlesReachOneStoreThatStartsEmpty) {
  // Compares pointers, not contents: the handles must share one database object, or readers would
  // miss what the writer commits.
  EXPECT_EQ(writer(), reader());
  EXPECT_EQ(writer(), side.get<WorldStorage>()->database);
  auto read = Tarnlock::begin_read(reader());
  auto chunk = read.get<SavedChunk>(chunk_key({1, -1, 2}));
  // The outer check says the read worked, the inner one that there is no row. Reading a table that
  // nobody has written yet counts as success without a value.
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());
  auto dirty = read.get<SavedRegionDirtiness>(region_key({512, 0, -512}, 9));
  ASSERT_TRUE(dirty.has_value());
  EXPECT_FALSE(dirty->has_value());
}

TEST_F(WorldStorageTest, TheSecondStoreOfAChunkWinsAndReadsBackEqual) {
  const auto first = voxel::compression_as::compress_tree(voxel::testkit::random_tree(3, 10), {256, 256, 256}, 0);
  const auto second = voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
  // Each tree gets a transaction of its own, so the second insert replaces a committed row and not
  // one still pending.
  for (const auto* tree : {&first, &second}) {
    auto write = Tarnlock::begin_write(writer());
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(write->insert<SavedChunk>(chunk_key({1, -1, 2}), *tree).has_value());
    ASSERT_TRUE(std::move(*write).commit().has_value());
  }
  auto read = Tarnlock::begin_read(reader());
  auto stored = read.get<SavedChunk>(chunk_key({1, -1, 2}));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, second);
}

// The store lives in memory: reading it back lends its own bytes instead of copying them into its read cache (whose
// budget, near a GiB, would otherwise fill with a second copy of what was read), and new pages are written where it
// holds them instead of through the write buffer.
TEST_F(WorldStorageTest, ChunksReadBackAreLentNotCopiedIntoTheReadCache) {
  const auto tree = voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
  // The reference outlives the temporary pointer from writer() because the context keeps the
  // database alive for the whole test.
  velk::CachedFile& cache = writer()->page_manager().cache();
  constexpr int kChunks = 16;
  {
    auto write = Tarnlock::begin_write(writer());
    ASSERT_TRUE(write.has_value());
    for (int i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(write->insert<SavedChunk>(chunk_key({i, 0, 0}), tree).has_value());
      // Checked after each insert, while the transaction is open; a check after the commit could
      // miss bytes that had been buffered and then flushed.
      EXPECT_EQ(cache.write_buffer_bytes_used(), 0u) << "chunk " << i << " went through the write buffer";
    }
    ASSERT_TRUE(std::move(*write).commit().has_value());
  }
  auto read = Tarnlock::begin_read(reader());
  for (int i = 0; i < kChunks; ++i) {
    auto stored = read.get<SavedChunk>(chunk_key({i, 0, 0}));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // Comparing the whole tree makes sure each value was really read and decoded before the read
    // cache is measured.
    EXPECT_EQ(**stored, tree);
  }
  EXPECT_EQ(cache.read_cache_bytes_used(), 0u);
}

// The three figures of what the store takes: a new store is longer than what it holds (room laid out ahead of use),
// holds its header page, its region's header pages and its tracker page, and has at least those in memory; a stored
// chunk adds to what it holds and to its memory, not necessarily to its length.
TEST_F(WorldStorageTest, TheStoreTellsItsLengthWhatItHoldsAndItsMemory) {
  const StoreSize fresh = side.get<DatabaseHandle>()->size();
  // 1,589,248 bytes are 388 pages of 4096. The next check finds 132 of them in use, which leaves
  // 256 for data.
  EXPECT_EQ(fresh.length, 1589248u);
  EXPECT_EQ(fresh.in_use, (1 + 130 + 1) * 4096u);
  EXPECT_GE(fresh.resident, fresh.in_use);
  EXPECT_LE(fresh.resident, fresh.length);
  EXPECT_EQ(side.get<WorldStorage>()->in_use(), fresh.in_use);
  EXPECT_EQ(side.get<WorldStorage>()->length(), fresh.length);

  auto write = Tarnlock::begin_write(writer());
  ASSERT_TRUE(write.has_value());
  const auto tree = voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
  ASSERT_TRUE(write->insert<SavedChunk>(chunk_key({1, -1, 2}), tree).has_value());
  ASSERT_TRUE(std::move(*write).commit().has_value());
  const StoreSize stored = side.get<DatabaseHandle>()->size();
  // Holds as long as what the commit adds fits into the pages left free in the new store; a much
  // larger tree would make the store grow.
  EXPECT_EQ(stored.length, fresh.length);
  EXPECT_GT(stored.in_use, fresh.in_use + 64 * 4096);  // the chunk's terrain takes more than 64 pages
  EXPECT_GE(stored.resident, stored.in_use);
  EXPECT_LE(stored.resident, stored.length);
}

TEST(WorldStorageKeys, ChunkAndRegionKeyBytes) {
  // Each coordinate takes four bytes, lowest byte first, in two's complement, so -1 becomes four
  // times 0xFF.
  EXPECT_EQ(chunk_key({1, -1, 2}), (ChunkKey{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
  // 512 is 0x00000200 and gives 00 02 00 00; -512 is 0xFFFFFE00 and gives 00 FE FF FF. The 9
  // follows as four bytes of its own.
  EXPECT_EQ(region_key({512, 0, -512}, 9),
            (RegionKeyBytes{0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x00, 0xFE, 0xFF, 0xFF, 9, 0, 0, 0}));
}

// The first round commits a row and then destroys its context; the second round fails if that row
// can still be found, so nothing may outlive the context.
TEST(WorldStorageStart, ANewServerStartsEmpty) {
  for (int server = 0; server < 2; ++server) {
    framework::Context side;
    side.flush(framework::InstallSystem::of<DatabaseHandle>());
    auto read = Tarnlock::begin_read(side.get<DatabaseHandle>()->database);
    auto dirty = read.get<SavedRegionDirtiness>(region_key({0, 0, 0}, 8));
    ASSERT_TRUE(dirty.has_value());
    EXPECT_FALSE(dirty->has_value()) << server;
    auto write = Tarnlock::begin_write(side.get<DatabaseHandle>()->database);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(write->insert<SavedRegionDirtiness>(region_key({0, 0, 0}, 8), 5).has_value());
    ASSERT_TRUE(std::move(*write).commit().has_value());
  }
}

TEST(WorldStorageStart, AFailingStoreReportsItsErrorAsAValue) {
  auto disk = std::make_shared<velk::TestBackend::Disk>();
  framework::Context side;
  // Installs the backend holder alone, so that the factory can be replaced before the second flush
  // opens the store with it.
  side.flush(framework::InstallSystem::of<WorldStorageBackend>());
  side.get_mut<WorldStorageBackend>()->set_factory([disk] { return std::make_unique<velk::TestBackend>(disk); });
  side.flush(framework::InstallSystem::of<DatabaseHandle>());
  // The failures are switched on only once the store is open, through the disk that the test and
  // the backend share. Set any earlier, they would strike while the store is being created.
  disk->fail(velk::TestBackend::Op::Write);
  disk->fail(velk::TestBackend::Op::SyncData);
  auto write = Tarnlock::begin_write(side.get<DatabaseHandle>()->database);
  ASSERT_TRUE(write.has_value());
  // The insert is expected to succeed even with the disk failing; the error is due at the commit,
  // as a returned value.
  ASSERT_TRUE(write->insert<SavedRegionDirtiness>(region_key({0, 0, 0}, 8), 1).has_value());
  auto committed = std::move(*write).commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, velk::TarnlockError::Kind::Io);
  EXPECT_NE(velk::display(committed.error()).find("Error interacting with database: "), std::string::npos);
}

TEST(WorldStorageStart, AStoreThatCannotBeCreatedStops) {
  // The block runs in a child process, so the fatal stop ends only that child. The expected text
  // is a regular expression, hence the escaped dot.
  EXPECT_DEATH(
      {
        auto disk = std::make_shared<velk::TestBackend::Disk>();
        disk->fail(velk::TestBackend::Op::Write);
        disk->fail(velk::TestBackend::Op::SetLen);
        disk->fail(velk::TestBackend::Op::SyncData);
        framework::Context side;
        side.flush(framework::InstallSystem::of<WorldStorageBackend>());
        side.get_mut<WorldStorageBackend>()->set_factory(
            [disk] { return std::make_unique<velk::TestBackend>(disk); });
        side.flush(framework::InstallSystem::of<WorldStorage>());
      },
      "Could not create archive\\.");
}

}  // namespace
}  // namespace storage
