// Readers beside writers on one database: every snapshot is consistent (one generation throughout), write
// transactions from several threads are serialised (no increment is lost), and a dropped writer hands over
// cleanly; values read in place stay unchanged beside commits that grow and shrink the store. Run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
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

// Whether `value` is generation g's value of length `len`, every byte of it.
bool is_value_of(std::span<const std::uint8_t> value, std::uint64_t g, std::size_t len) {
  const std::vector<std::uint8_t> expected = value_of(g, len);
  return std::equal(value.begin(), value.end(), expected.begin(), expected.end());
}

// Readers keep values and range pairs read in place until several more commits have happened, long after their own
// transaction ended, while the writer alternates between large values (the store grows) and small ones (its freed
// tail is cut off): every kept value still shows its own generation's bytes.
TEST(DatabaseStress, ValuesReadInPlaceOutliveTheirSnapshotsAcrossGrowthAndShrinking) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  constexpr std::uint64_t kKeys = 24;
  constexpr std::uint64_t kGenerations = 40;
  const auto length = [](std::uint64_t g, std::uint64_t k) -> std::size_t {
    return g % 2 == 0 ? 16 + k : 40000 + 97 * k;
  };
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> seen_by_first{0};  // the commit count reader 0 has taken its step at
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      struct Kept {
        std::uint64_t generation, key, commits;
        ValueGuard value;
      };
      std::deque<Kept> kept;
      std::optional<TreeRange> held_range;
      std::uint64_t range_generation = 0;
      std::uint64_t range_commits = 0;
      std::uint64_t round = 0;
      while (!done.load()) {
        const std::uint64_t now = commits.load();
        if (kept.empty() || kept.back().commits != now) {
          ReadTransaction read = db->begin_read();
          auto table = read.open_table(spec()).value();
          if (!table) continue;
          const std::uint64_t k = (round * 7 + static_cast<std::uint64_t>(r)) % kKeys;
          auto guard = table->get(key_of(k)).value();
          ASSERT_TRUE(guard.has_value());
          const std::uint64_t g = read_u64(guard->value());
          kept.push_back({g, k, now, std::move(*guard)});
          if (r == 0 && !held_range) {
            // Reader 0's ranges: soon no other reader holds their snapshot.
            held_range = table->range().value();
            auto first = held_range->next_pair().value();
            ASSERT_TRUE(first.has_value());
            range_generation = read_u64(first->second.value());
            range_commits = now;
            kept.push_back({range_generation, 0, now, std::move(first->second)});
          }
        }
        if (held_range && now >= range_commits + 6) {
          // The rest of a range whose transaction ended a few commits ago: still its own snapshot.
          std::uint64_t k = 1;
          while (auto pair = held_range->next_pair().value()) {
            EXPECT_TRUE(is_value_of(pair->second.value(), range_generation, length(range_generation, k))) << k;
            ++k;
          }
          EXPECT_EQ(k, kKeys);
          held_range.reset();
        }
        for (const Kept& v : kept) {
          EXPECT_TRUE(is_value_of(v.value.value(), v.generation, length(v.generation, v.key))) << v.generation;
        }
        while (!kept.empty() && now >= kept.front().commits + 2) kept.pop_front();
        if (r == 0) seen_by_first.store(now);
        ++round;
      }
    });
  }
  for (std::uint64_t g = 1; g <= kGenerations; ++g) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(spec()).value();
      for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(table.insert(key_of(k), value_of(g, length(g, k))));
    }
    ASSERT_TRUE(txn.commit());
    commits.fetch_add(1);
    // Reader 0 steps at every commit, however long a busy machine keeps it waiting (bounded generously: only a reader
    // that stopped waits this long).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 * base::kTimeScale);
    while (seen_by_first.load() < g && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (seen_by_first.load() < g) {
      ADD_FAILURE() << "reader 0 did not step at commit " << g << ": it last stepped at commit " << seen_by_first.load();
      break;
    }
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
