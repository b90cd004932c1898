// Readers beside writers on one database: every snapshot is consistent (one generation throughout), write
// transactions from several threads are serialised (no increment is lost), and a dropped writer hands over
// cleanly. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velk/database/db.h"
#include "velk/page_store/in_memory_backend.h"

namespace velk {
namespace {

TableSpec spec() { return TableSpec{"SavedChunk", array_type_name(12), 12, TypeName::byte_slice(), std::nullopt}; }

std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> k(12, 0);
  for (int b = 0; b < 8; ++b) k[11 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

std::uint64_t read_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::vector<std::uint8_t> value_of(std::uint64_t generation, std::size_t len) {
  std::vector<std::uint8_t> v(len, static_cast<std::uint8_t>(generation));
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(generation >> (8 * i));
  return v;
}

TEST(DatabaseStress, SnapshotsStayConsistentBesideCommits) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  constexpr std::uint64_t kKeys = 80;
  constexpr std::uint64_t kGenerations = 40;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ReadTransaction read = db->begin_read();
        auto table = read.open_table(spec()).value();
        if (!table) continue;
        auto range = table->range().value();
        std::optional<std::uint64_t> generation;
        std::uint64_t count = 0;
        while (auto entry = range.next().value()) {
          const std::uint64_t g = read_u64(entry->value_bytes());
          if (!generation) generation = g;
          EXPECT_EQ(g, *generation);
          ++count;
        }
        EXPECT_EQ(count, kKeys);
        snapshots.fetch_add(1);
      }
    });
  }
  for (std::uint64_t g = 1; g <= kGenerations; ++g) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(spec()).value();
      for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(table.insert(key_of(k), value_of(g, 16 + (k * g) % 700)));
    }
    if (g % 7 == 3) continue;  // dropped: rolled back beside the readers
    ASSERT_TRUE(txn.commit());
  }
  done = true;
  for (auto& t : readers) t.join();
}

TEST(DatabaseStress, WritersFromSeveralThreadsAreSerialised) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  constexpr int kThreads = 4;
  constexpr int kIncrements = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        WriteTransaction txn = db->begin_write().value();
        {
          Table table = txn.open_table(spec()).value();
          std::uint64_t counter = 0;
          if (auto found = table.get(key_of(0)).value()) counter = read_u64(found->value());
          ASSERT_TRUE(table.insert(key_of(0), value_of(counter + 1, 8)));
        }
        ASSERT_TRUE(txn.commit());
      }
    });
  }
  for (auto& t : writers) t.join();
  ReadTransaction read = db->begin_read();
  auto found = read.open_table(spec()).value()->get(key_of(0)).value();
  EXPECT_EQ(read_u64(found->value()), std::uint64_t{kThreads * kIncrements});
}

// Writers that drop their transactions hand the writer slot straight to a waiting writer: the dropped one's pages
// must be rolled back before the next writer starts allocating, or the rollback frees pages the next writer holds.
TEST(DatabaseStress, DroppedWritersHandOverToWaitingWriters) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kRounds = 200;
  std::vector<std::thread> writers;
  for (std::uint64_t w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t round = 0; round < kRounds; ++round) {
        WriteTransaction txn = db->begin_write().value();
        {
          Table table = txn.open_table(spec()).value();
          for (std::uint64_t k = 0; k < 6; ++k) {
            ASSERT_TRUE(table.insert(key_of(w * 100000 + round * 10 + k), value_of(round, 64 + 900 * k)));
          }
        }
        if (round % 2 == 1) {  // the even rounds are dropped
          ASSERT_TRUE(txn.commit());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  ReadTransaction read = db->begin_read();
  auto table = read.open_table(spec()).value();
  std::uint64_t count = 0;
  for (auto range = table->range().value(); range.next().value();) ++count;
  for (std::uint64_t w = 0; w < kThreads; ++w) {
    for (std::uint64_t round = 1; round < kRounds; round += 2) {
      for (std::uint64_t k = 0; k < 6; ++k) {
        auto found = table->get(key_of(w * 100000 + round * 10 + k)).value();
        ASSERT_TRUE(found);
        EXPECT_EQ(read_u64(found->value()), round);
      }
    }
  }
  EXPECT_EQ(count, kThreads * kRounds / 2 * 6);
}

}  // namespace
}  // namespace velk
