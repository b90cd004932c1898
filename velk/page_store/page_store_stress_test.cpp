// Readers of committed pages race with one writer that allocates, writes, frees and commits, under budgets small
// enough that the read cache evicts and the write buffer spills all the time (on a backend that neither lends its
// bytes nor has new pages written in place: the in-memory backend does both).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/page_manager.h"
#include "velk/page_store/test_backend.h"

namespace velk {
namespace {

constexpr std::uint64_t kP = 4096;

std::uint8_t pattern(PageNumber p, std::size_t i) {
  return static_cast<std::uint8_t>(p.page_index * 7 + p.page_order * 13 + i);
}

void fill(WritablePage& page) {
  auto m = page.memory();
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = pattern(page.page_number(), i);
}

bool holds_pattern(const PageHandle& page) {
  const auto m = page.memory();
  for (std::size_t i = 0; i < m.size(); i += 97) {
    if (m[i] != pattern(page.page_number(), i)) return false;
  }
  return true;
}

void readers_beside_one_writer(std::unique_ptr<StorageBackend> backend) {
  PageStoreSettings settings;
  settings.read_cache_bytes = 24 * kP;
  settings.write_buffer_bytes = 8 * kP;
  auto opened = PageManager::open(std::move(backend), settings);
  ASSERT_TRUE(opened);
  PageManager& pm = **opened;
  ASSERT_TRUE(pm.mark_recovery_required());

  std::vector<PageNumber> committed;
  for (int i = 0; i < 64; ++i) {
    auto page = pm.allocate(kP << (i % 3), i % 2 ? PagePriority::Low : PagePriority::Normal);
    ASSERT_TRUE(page);
    fill(*page);
    committed.push_back(page->page_number());
  }
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      int reads = 0;
      while (!done.load() || reads < 5000) {
        const PageNumber p = committed[rng() % committed.size()];
        auto page = pm.get_page(p, rng() % 2 ? PageHint::Clean : PageHint::None);
        if (!page || !holds_pattern(*page)) bad.fetch_add(1);
        ++reads;
      }
    });
  }
  // What the store holds, read without a lock while the writer changes it: always whole pages, never less than the
  // committed blocks and headers nor more than the store's length.
  const std::uint64_t least = pm.bytes_in_use();
  readers.emplace_back([&] {
    int reads = 0;
    while (!done.load() || reads < 5000) {
      const std::uint64_t held = pm.bytes_in_use();
      if (held % kP != 0 || held < least || held > pm.layout().len()) bad.fetch_add(1);
      ++reads;
    }
  });

  std::mt19937 rng(99);
  std::uint64_t id = 3;
  for (int round = 0; round < 300; ++round) {
    std::vector<PageNumber> written;
    for (int i = 0; i < 8; ++i) {
      auto page = pm.allocate(kP << (rng() % 2), rng() % 2 ? PagePriority::Low : PagePriority::Normal);
      ASSERT_TRUE(page);
      fill(*page);
      written.push_back(page->page_number());
    }
    for (const PageNumber p : written) {
      if (rng() % 3 == 0) {
        auto page = pm.writable_page(p);
        ASSERT_TRUE(page);
        fill(*page);
      }
    }
    if (round % 3 == 0) {
      pm.rollback_uncommitted();
      continue;
    }
    for (std::size_t i = 0; i < written.size(); i += 2) EXPECT_TRUE(pm.try_free_uncommitted(written[i]));
    ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{id++}, false, round % 2 == 0));
    // Committed pages that no reader uses go back at once, as a released freed tree would return them.
    for (std::size_t i = 1; i < written.size(); i += 2) pm.free(written[i]);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  pm.close();
}

TEST(PageStoreStressTest, ReadersBesideOneWriter) {
  readers_beside_one_writer(std::make_unique<InMemoryBackend>());
  readers_beside_one_writer(std::make_unique<TestBackend>());
}

TEST(PageStoreStressTest, BackendLendsWhileTheStoreGrowsAndShrinks) {
  // Readers lend ranges, one at a time and through windows, while the store's length moves between two lengths:
  // what lies below the shorter length is always lent at the same place with its bytes, what lies past the longer
  // one never is, and a range in between is lent from the same start or refused.
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t short_len = 3 * MiB + 100;
  constexpr std::uint64_t long_len = 9 * MiB;
  InMemoryBackend backend;
  ASSERT_TRUE(backend.set_len(short_len));
  std::vector<std::uint8_t> bytes(short_len);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_TRUE(backend.write(0, bytes));
  const std::uint8_t* base = backend.lend(0, 1);
  ASSERT_NE(base, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      int lends = 0;
      while (!done.load() || lends < 20000) {
        const std::uint64_t length = 1 + rng() % 64;
        const std::uint64_t below = rng() % (short_len - length);
        const std::uint8_t* lent = backend.lend(below, length);
        if (lent != base + below || lent[length - 1] != bytes[below + length - 1]) bad.fetch_add(1);
        const std::uint64_t between = short_len + rng() % (long_len - short_len - length);
        lent = backend.lend(between, length);
        if (lent != nullptr && lent != base + between) bad.fetch_add(1);
        if (backend.lend(long_len + rng() % MiB, length) != nullptr) bad.fetch_add(1);
        // A window lends as lend() does, and what lies below the shorter length stays readable through it
        // whatever the store's length has become since it was taken.
        const LentWindow window = backend.lent_window();
        lent = window.lend(below, length);
        if (lent != base + below || lent[length - 1] != bytes[below + length - 1]) bad.fetch_add(1);
        lent = window.lend(between, length);
        if (lent != nullptr && lent != base + between) bad.fetch_add(1);
        if (window.lend(long_len + rng() % MiB, length) != nullptr) bad.fetch_add(1);
        lent = window.lend(below, length);
        std::this_thread::yield();
        if (lent[0] != bytes[below]) bad.fetch_add(1);
        ++lends;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(backend.set_len(long_len));
    ASSERT_TRUE(backend.write(long_len - 8, std::vector<std::uint8_t>(8, 0xAB)));
    ASSERT_TRUE(backend.set_len(short_len));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// A store on the memory another store left: readers lend pages while one writer writes pages whole and in part,
// and never see the previous store's bytes, nor a page before it is written.
TEST(PageStoreStressTest, ReadersOfRecycledMemorySeeOnlyWhatWasWritten) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t kPages = 1024;
  {
    InMemoryBackend previous;
    ASSERT_TRUE(previous.set_len(kPages * kP));
    ASSERT_TRUE(previous.write(0, std::vector<std::uint8_t>(kPages * kP, 0xAB)));
  }
  InMemoryBackend backend;
  ASSERT_TRUE(backend.set_len(kPages * kP));
  const auto value = [](std::uint64_t page) { return static_cast<std::uint8_t>(1 + page % 100); };
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> lends{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (;;) {
        const std::uint64_t done = written.load(std::memory_order_acquire);
        if (done == kPages) break;
        const std::uint64_t page = rng() % kPages;
        const std::uint8_t* lent = backend.lend(page * kP, kP);
        lends.fetch_add(1, std::memory_order_relaxed);
        if (page < done) {
          // Odd pages were written in part: zero around the write.
          const std::uint64_t at = page % 2 ? 100 : 0;
          if (lent == nullptr || lent[at] != value(page) || (page % 2 && (lent[0] != 0 || lent[kP - 1] != 0))) {
            bad.fetch_add(1);
          }
        } else if (lent != nullptr && page > written.load(std::memory_order_acquire)) {
          bad.fetch_add(1);  // a page the writer has not reached lends nothing (its bytes are not read: it may be
                             // written meanwhile)
        }
      }
    });
  }
  for (std::uint64_t page = 0; page < kPages; ++page) {
    if (page % 2) {
      ASSERT_TRUE(backend.write(page * kP + 100, std::vector<std::uint8_t>(50, value(page))));
    } else {
      ASSERT_TRUE(backend.write(page * kP, std::vector<std::uint8_t>(kP, value(page))));
    }
    written.store(page + 1, std::memory_order_release);
    // The readers get their turns between the writes (they stop once the last page is written).
    const std::uint64_t turns = lends.load(std::memory_order_relaxed) + 16;
    while (page + 1 < kPages && lends.load(std::memory_order_relaxed) < turns) std::this_thread::yield();
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(backend.resident_bytes(), kPages * kP + 2 * MiB);
}

// Stores made and dropped at once on several threads, as a server and its tools open databases side by side: each
// takes the memory of one that went, and sees none of its bytes, through every way in.
TEST(PageStoreStressTest, StoresMadeAndDroppedSideBySideSeeOnlyTheirOwnBytes) {
  constexpr std::uint64_t MiB = 1 << 20;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      const auto mine = static_cast<std::uint8_t>(1 + t);
      for (int round = 0; round < 12; ++round) {
        InMemoryBackend backend;
        const std::uint64_t len = (1 + rng() % 5) * MiB + rng() % kP;
        if (!backend.set_len(len)) {
          bad.fetch_add(1);
          continue;
        }
        for (int probe = 0; probe < 16; ++probe) {
          const std::uint64_t at = rng() % (len - kP);
          const std::uint8_t* lent = backend.lend(at, kP);
          const std::vector<std::uint8_t> read = backend.read(at, kP).value();
          if (std::any_of(read.begin(), read.end(), [](std::uint8_t v) { return v != 0; }) ||
              (lent != nullptr && std::any_of(lent, lent + kP, [](std::uint8_t v) { return v != 0; }))) {
            bad.fetch_add(1);
          }
        }
        // Pages written whole and in part, then every byte read back.
        for (std::uint64_t at = 0; at + 3 * kP <= len; at += (1 + rng() % 64) * kP) {
          if (!backend.write(at + rng() % 2 * 100, std::vector<std::uint8_t>(kP, mine))) bad.fetch_add(1);
        }
        const std::vector<std::uint8_t> all = backend.read(0, len).value();
        if (std::any_of(all.begin(), all.end(), [&](std::uint8_t v) { return v != 0 && v != mine; })) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velk
