#include "velk/page_store/cached_file.h"

#include <gtest/gtest.h>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/test_backend.h"

namespace velk {
namespace {

constexpr std::uint64_t kPage = 4096;
// Offsets of pages that share read-cache stripe 0.
constexpr std::uint64_t same_stripe(std::uint64_t i) { return i * CachedFile::read_cache_stripes * kPage; }

// A cache over a TestBackend whose pages start with a given first byte (1 marks a leaf: low priority).
struct Fixture {
  explicit Fixture(std::uint64_t read_budget_pages, std::uint64_t write_budget_pages, std::uint64_t pages = 1000) {
    auto backend = std::make_unique<TestBackend>(disk);
    EXPECT_TRUE(backend->set_len(pages * kPage));
    cache = std::make_unique<CachedFile>(std::move(backend), kPage, read_budget_pages * kPage,
                                         write_budget_pages * kPage);
  }
  void put(std::uint64_t offset, std::uint8_t first, std::uint8_t fill) {
    auto bytes = disk->bytes();
    std::fill(bytes.begin() + offset, bytes.begin() + offset + kPage, fill);
    bytes[offset] = first;
    disk->set_bytes(std::move(bytes));
  }
  PageBytes read(std::uint64_t offset, bool skip = false) { return cache->read(offset, kPage, skip).value(); }
  WritablePage write(std::uint64_t offset, bool absorb, std::optional<PagePriority> p) {
    return cache->write(offset, kPage, absorb, p).value();
  }
  std::uint64_t backend_reads() const { return disk->calls(TestBackend::Op::Read); }

  std::shared_ptr<TestBackend::Disk> disk = std::make_shared<TestBackend::Disk>();
  std::unique_ptr<CachedFile> cache;
};

TEST(CachedFileTest, Stripes) {
  EXPECT_EQ(CachedFile::stripe_index(0), 0u);
  EXPECT_EQ(CachedFile::stripe_index(4096), 35u);
  EXPECT_EQ(CachedFile::stripe_index(8192), 70u);
}

TEST(CachedFileTest, ReadHitsCacheWithoutBackend) {
  Fixture f(10, 10);
  f.put(0, 0, 9);
  const PageBytes first = f.read(0);
  const std::uint64_t reads = f.backend_reads();
  EXPECT_EQ(f.read(0), first);  // the same buffer, no backend read
  EXPECT_EQ(f.backend_reads(), reads);
  EXPECT_EQ(f.cache->read_cache_bytes_used(), kPage);
}

TEST(CachedFileTest, EvictionTakesLowPriorityThenLowestOffsetOfItsStripe) {
  Fixture f(2, 10);
  f.put(same_stripe(1), 0, 1);  // normal
  f.put(same_stripe(2), 1, 2);  // leaf
  f.put(same_stripe(3), 0, 3);  // normal
  f.put(4096, 1, 4);            // another stripe
  f.read(same_stripe(1));
  f.read(same_stripe(2));
  EXPECT_EQ(f.cache->read_cache_bytes_used(), 2 * kPage);
  f.read(same_stripe(3));  // over budget: the leaf goes first
  EXPECT_TRUE(f.cache->read_cached(same_stripe(1)));
  EXPECT_FALSE(f.cache->read_cached(same_stripe(2)));
  EXPECT_TRUE(f.cache->read_cached(same_stripe(3)));
  EXPECT_EQ(f.cache->read_cache_bytes_used(), 2 * kPage);
  // A leaf inserted over budget is the lowest leaf of its stripe: its own insertion evicts it, the reader keeps it.
  f.put(same_stripe(4), 1, 5);
  const PageBytes leaf = f.read(same_stripe(4));
  EXPECT_EQ((*leaf)[1], 5);
  EXPECT_FALSE(f.cache->read_cached(same_stripe(4)));
  EXPECT_TRUE(f.cache->read_cached(same_stripe(1)));
  // Without leaves the lowest offset goes; other stripes are never touched.
  f.put(same_stripe(5), 0, 6);
  f.read(same_stripe(5));
  EXPECT_FALSE(f.cache->read_cached(same_stripe(1)));
  EXPECT_TRUE(f.cache->read_cached(same_stripe(3)));
  EXPECT_TRUE(f.cache->read_cached(same_stripe(5)));
}

TEST(CachedFileTest, WriteBufferTakesPrecedenceUnlessSkipped) {
  Fixture f(10, 10);
  f.put(0, 0, 1);
  {
    WritablePage page = f.write(0, false, PagePriority::Normal);
    EXPECT_EQ(page.memory()[1], 1);  // not absorbed: the backend's bytes
    page.memory()[1] = 42;
  }
  EXPECT_EQ((*f.read(0))[1], 42);
  EXPECT_FALSE(f.cache->read_cached(0));
  EXPECT_EQ((*f.read(0, true))[1], 1);  // skips the write buffer: backend bytes, now read-cached
  EXPECT_TRUE(f.cache->read_cached(0));
  EXPECT_EQ((*f.read(0))[1], 42);
}

// A page looked at once: its buffered, cached or stored bytes, in that order, and nothing is cached by the look.
TEST(CachedFileTest, ReadWithLendsTheBytesWithoutCachingThem) {
  Fixture f(10, 10);
  f.put(0, 0, 9);
  f.put(kPage, 1, 8);
  const auto first_two = [&](std::uint64_t offset, bool skip) {
    std::vector<std::uint8_t> seen;
    EXPECT_TRUE(f.cache->read_with(offset, kPage, skip, [&](std::span<const std::uint8_t> b) {
      seen.assign(b.begin(), b.begin() + 2);
    }));
    return seen;
  };
  EXPECT_EQ(first_two(0, false), (std::vector<std::uint8_t>{0, 9}));
  EXPECT_FALSE(f.cache->read_cached(0));
  {
    WritablePage page = f.write(0, false, PagePriority::Normal);
    page.memory()[1] = 42;
  }
  EXPECT_EQ(first_two(0, false), (std::vector<std::uint8_t>{0, 42}));  // the write buffer's bytes
  EXPECT_EQ(first_two(0, true), (std::vector<std::uint8_t>{0, 9}));    // skipped: the stored bytes
  (void)f.read(kPage);
  f.put(kPage, 1, 3);  // the stored bytes change under the read cache
  EXPECT_EQ(first_two(kPage, true), (std::vector<std::uint8_t>{1, 8}));  // the cached bytes
  EXPECT_EQ(f.cache->read_cache_bytes_used(), kPage);
  f.disk->fail(TestBackend::Op::Read);
  bool ran = false;
  EXPECT_EQ(f.cache->read_with(2 * kPage, kPage, true, [&](std::span<const std::uint8_t>) { ran = true; }).error(),
            StorageError::io(TestBackend::injected_error()));
  EXPECT_FALSE(ran);
}

TEST(CachedFileTest, TakingAReadCachedPageForWritingMovesItsBuffer) {
  Fixture f(10, 10);
  f.put(8192, 1, 7);
  const std::uint8_t* bytes = f.read(8192)->data();
  const std::uint64_t reads = f.backend_reads();
  {
    WritablePage page = f.write(8192, false, std::nullopt);
    EXPECT_EQ(page.memory().data(), bytes);  // the same bytes, not a copy
    EXPECT_EQ(page.priority(), PagePriority::Low);  // from the page's first byte
    EXPECT_EQ(f.cache->read_cache_bytes_used(), 0u);
    EXPECT_EQ(f.cache->write_buffer_bytes_used(), kPage);
  }
  EXPECT_EQ(f.backend_reads(), reads);
  EXPECT_FALSE(f.cache->read_cached(8192));
  EXPECT_EQ(f.read(8192)->data(), bytes);
}

TEST(CachedFileTest, AbsorbedPagesStartZeroAndSpillLeavesFirst) {
  Fixture f(10, 2);
  { WritablePage low = f.write(0, true, PagePriority::Low); low.memory()[5] = 5; }
  { WritablePage normal = f.write(4096, true, PagePriority::Normal); normal.memory()[5] = 6; }
  EXPECT_EQ(f.disk->bytes()[5], 0);
  {
    WritablePage third = f.write(8192, true, PagePriority::Normal);
    EXPECT_EQ(third.memory()[5], 0);
  }
  // Spilled: the lowest leaf page went to the backend to make room.
  EXPECT_EQ(f.disk->bytes()[5], 5);
  EXPECT_FALSE(f.cache->buffered(0));
  EXPECT_TRUE(f.cache->buffered(4096));
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), 2 * kPage);
  // A page that is out is skipped by the spill and stays lent.
  WritablePage lent = f.write(4096, false, std::nullopt);
  { WritablePage fourth = f.write(12288, true, PagePriority::Low); }
  EXPECT_TRUE(f.cache->buffered(4096));
  EXPECT_FALSE(f.cache->buffered(8192));
}

TEST(CachedFileTest, FailedSpillKeepsThePageAndUncountsTheNewOne) {
  Fixture f(10, 1);
  { WritablePage a = f.write(0, true, PagePriority::Normal); a.memory()[0] = 3; }
  f.disk->fail(TestBackend::Op::Write);
  const auto r = f.cache->write(4096, kPage, true, PagePriority::Normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::io(TestBackend::injected_error()));
  EXPECT_TRUE(f.cache->buffered(0));
  EXPECT_FALSE(f.cache->buffered(4096));
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), kPage);
  f.disk->heal();
  ASSERT_TRUE(f.cache->flush(false));
  EXPECT_EQ(f.disk->bytes()[0], 3);
}

TEST(CachedFileTest, FlushWritesEverythingAndLeavesReadCache) {
  Fixture f(10, 10);
  f.put(8192, 0, 1);
  f.read(8192);
  { WritablePage page = f.write(4096, true, PagePriority::Normal); page.memory()[0] = 9; }
  ASSERT_TRUE(f.cache->flush(true));
  EXPECT_EQ(f.disk->sync_flags(), std::vector<bool>{true});
  EXPECT_FALSE(f.cache->buffered(4096));
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), 0u);
  EXPECT_TRUE(f.cache->read_cached(8192));
  EXPECT_EQ(f.disk->bytes()[4096], 9);
  const std::uint64_t reads = f.backend_reads();
  EXPECT_EQ((*f.read(4096))[0], 9);  // a flushed page is not in the read cache: read from the backend
  EXPECT_EQ(f.backend_reads(), reads + 1);
}

TEST(CachedFileTest, FailedWriteBackKeepsEveryPage) {
  Fixture f(10, 10);
  { WritablePage a = f.write(0, true, PagePriority::Normal); a.memory()[0] = 1; }
  { WritablePage b = f.write(4096, true, PagePriority::Normal); b.memory()[0] = 2; }
  f.disk->fail(TestBackend::Op::Write, 1);
  EXPECT_FALSE(f.cache->flush(false));
  EXPECT_FALSE(f.cache->sync_failed());
  EXPECT_TRUE(f.cache->buffered(0));
  EXPECT_TRUE(f.cache->buffered(4096));
  f.disk->heal();
  ASSERT_TRUE(f.cache->flush(false));
  EXPECT_EQ(f.disk->bytes()[4096], 2);
}

TEST(CachedFileTest, FailedSyncIsSticky) {
  Fixture f(10, 10);
  f.read(8192);
  f.disk->fail(TestBackend::Op::SyncData);
  const auto flushed = f.cache->flush(false);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), StorageError::io(TestBackend::injected_error()));
  f.disk->heal();
  EXPECT_TRUE(f.cache->sync_failed());
  const StorageError other = StorageError::io(IoError::other());
  const auto read = f.cache->read(8192, kPage, false);  // a read-cache hit fails too
  ASSERT_FALSE(read);
  EXPECT_EQ(display(read.error()), "I/O error: other error");
  EXPECT_EQ(f.cache->write(0, kPage, true, PagePriority::Normal).error(), other);
  EXPECT_EQ(f.cache->write_back().error(), other);
  EXPECT_EQ(f.cache->flush(false).error(), other);
  f.cache->invalidate(8192, kPage);  // still works
  EXPECT_FALSE(f.cache->read_cached(8192));
  EXPECT_TRUE(f.cache->resize(0));
}

TEST(CachedFileTest, DropAndInvalidateTouchOnlyTheirOwnStore) {
  Fixture f(10, 10);
  f.read(0);
  { WritablePage page = f.write(4096, true, PagePriority::Normal); }
  f.cache->drop_buffered_write(0);
  f.cache->invalidate(4096, kPage);
  EXPECT_TRUE(f.cache->read_cached(0));
  EXPECT_TRUE(f.cache->buffered(4096));
  f.cache->drop_buffered_write(4096);
  EXPECT_FALSE(f.cache->buffered(4096));
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), 0u);
  ASSERT_TRUE(f.cache->flush(false));
  EXPECT_EQ(f.disk->calls(TestBackend::Op::Write), 0u);  // a dropped write never reaches the backend
  f.cache->invalidate_all();
  EXPECT_EQ(f.cache->read_cache_bytes_used(), 0u);
}

// A cache over the in-memory backend, which lends its bytes for writing in place.
struct InMemoryFixture {
  explicit InMemoryFixture(std::uint64_t write_budget_pages = 10) {
    auto backend = std::make_unique<InMemoryBackend>();
    EXPECT_TRUE(backend->set_len(1000 * kPage));
    cache = std::make_unique<CachedFile>(std::move(backend), kPage, 10 * kPage, write_budget_pages * kPage);
  }
  const std::uint8_t* in_backend(std::uint64_t offset) const { return cache->backend().lend(offset, kPage); }
  std::unique_ptr<CachedFile> cache;
};

// A new page is written where the backend holds it: it starts as zero bytes over whatever the block held, takes
// none of the write budget (nothing spills for it), is read there, and its write-back copies nothing.
TEST(CachedFileTest, NewPagesAreWrittenInPlace) {
  InMemoryFixture f(1);
  ASSERT_TRUE(f.cache->backend_len());
  { WritablePage old = f.cache->write(kPage, kPage, true, PagePriority::Normal).value(); old.memory()[7] = 3; }
  ASSERT_TRUE(f.cache->flush(false));
  ASSERT_EQ(f.in_backend(kPage)[7], 3);
  f.cache->drop_buffered_write(kPage);

  const std::uint64_t offsets[] = {kPage, 3 * kPage, 4 * kPage};
  for (const std::uint64_t offset : offsets) {
    WritablePage page = f.cache->write_new(offset, kPage, PagePriority::Low).value();
    EXPECT_EQ(page.memory().data(), f.in_backend(offset));
    EXPECT_TRUE(std::all_of(page.memory().begin(), page.memory().end(), [](std::uint8_t b) { return b == 0; }));
    page.memory()[5] = static_cast<std::uint8_t>(offset / kPage);
  }
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), 0u);
  for (const std::uint64_t offset : offsets) {
    EXPECT_TRUE(f.cache->buffered(offset));
    EXPECT_EQ(f.in_backend(offset)[5], offset / kPage);
    const PageHandle view = f.cache->read_page(offset, kPage, false, PageNumber(0, 1, 0)).value();
    EXPECT_TRUE(view.is_lent());
    EXPECT_EQ(view.memory().data(), f.in_backend(offset));
    EXPECT_EQ(view.page_number(), PageNumber(0, 1, 0));
    const PageBytes copy = f.cache->read(offset, kPage, false).value();
    EXPECT_NE(copy->data(), f.in_backend(offset));
    EXPECT_EQ((*copy)[5], offset / kPage);
    std::uint8_t seen = 0;
    ASSERT_TRUE(f.cache->read_with(offset, kPage, false, [&](std::span<const std::uint8_t> b) {
      EXPECT_EQ(b.data(), f.in_backend(offset));
      seen = b[5];
    }));
    EXPECT_EQ(seen, offset / kPage);
  }
  // Taken again for writing, still in place.
  { WritablePage again = f.cache->write(3 * kPage, kPage, false, std::nullopt).value(); again.memory()[6] = 9; }
  EXPECT_EQ(f.in_backend(3 * kPage)[6], 9);
  // A freed page is forgotten, its bytes left as they are.
  f.cache->drop_buffered_write(4 * kPage);
  EXPECT_FALSE(f.cache->buffered(4 * kPage));
  ASSERT_TRUE(f.cache->flush(false));
  for (const std::uint64_t offset : offsets) EXPECT_FALSE(f.cache->buffered(offset));
  EXPECT_EQ(f.in_backend(kPage)[5], 1);
  EXPECT_EQ(f.in_backend(kPage)[7], 0);
  EXPECT_EQ(f.in_backend(3 * kPage)[6], 9);
}

// A checksum noted at a page's drop stands for its bytes until the page is taken for writing again, freed or
// written back; only a page written in place keeps one.
TEST(CachedFileTest, NotedChecksumsLastUntilThePageIsTakenAgain) {
  InMemoryFixture f;
  const Checksum sum{1, 2};
  {
    WritablePage page = f.cache->write_new(0, kPage, PagePriority::Low).value();
    page.note_checksum(sum);
    EXPECT_EQ(f.cache->noted_checksum(0), std::nullopt);  // not while it is out
  }
  EXPECT_EQ(f.cache->noted_checksum(0), sum);
  {
    WritablePage again = f.cache->write(0, kPage, false, std::nullopt).value();
    EXPECT_EQ(f.cache->noted_checksum(0), std::nullopt);  // the bytes may change while it is out again
  }
  EXPECT_EQ(f.cache->noted_checksum(0), std::nullopt);
  { f.cache->write(0, kPage, false, std::nullopt).value().note_checksum(sum); }
  { f.cache->write_new(kPage, kPage, PagePriority::Low).value().note_checksum(sum); }
  EXPECT_EQ(f.cache->noted_checksum(kPage), sum);
  f.cache->drop_buffered_write(kPage);
  EXPECT_EQ(f.cache->noted_checksum(kPage), std::nullopt);
  {
    // A note moves with its page; the page a move replaces goes back with none.
    WritablePage noted = f.cache->write_new(2 * kPage, kPage, PagePriority::Low).value();
    noted.note_checksum(sum);
    WritablePage moved(std::move(noted));
    WritablePage other = f.cache->write_new(3 * kPage, kPage, PagePriority::Low).value();
    other = std::move(moved);
  }
  EXPECT_EQ(f.cache->noted_checksum(2 * kPage), sum);
  EXPECT_EQ(f.cache->noted_checksum(3 * kPage), std::nullopt);
  ASSERT_TRUE(f.cache->flush(false));
  EXPECT_EQ(f.cache->noted_checksum(0), std::nullopt);

  Fixture g(10, 10);
  { g.cache->write_new(0, kPage, PagePriority::Low).value().note_checksum(sum); }
  EXPECT_EQ(g.cache->noted_checksum(0), std::nullopt);
}

// Where a cache already holds the page, or the backend lends nothing to write, a new page takes the ordinary way,
// starting from the bytes the cache holds (or zero) and reaching the backend at write-back.
TEST(CachedFileTest, NewPagesTheCacheHoldsOrTheBackendKeepsAreBuffered) {
  InMemoryFixture f;
  { WritablePage old = f.cache->write(kPage, kPage, true, PagePriority::Normal).value(); old.memory()[7] = 3; }
  ASSERT_TRUE(f.cache->flush(false));
  (void)f.cache->read(kPage, kPage, true).value();
  ASSERT_TRUE(f.cache->read_cached(kPage));
  {
    WritablePage page = f.cache->write_new(kPage, kPage, PagePriority::Normal).value();
    EXPECT_NE(page.memory().data(), f.in_backend(kPage));
    EXPECT_EQ(page.memory()[7], 3);
    page.memory()[7] = 4;
  }
  EXPECT_EQ(f.in_backend(kPage)[7], 3);
  EXPECT_EQ(f.cache->write_buffer_bytes_used(), kPage);
  // A page written and not yet written back, buffered or in place, is taken again as it is.
  {
    WritablePage again = f.cache->write_new(kPage, kPage, PagePriority::Normal).value();
    EXPECT_EQ(again.memory()[7], 4);
  }
  { WritablePage page = f.cache->write_new(5 * kPage, kPage, PagePriority::Normal).value(); page.memory()[7] = 5; }
  {
    WritablePage again = f.cache->write_new(5 * kPage, kPage, PagePriority::Normal).value();
    EXPECT_EQ(again.memory().data(), f.in_backend(5 * kPage));
    EXPECT_EQ(again.memory()[7], 5);
  }

  Fixture g(10, 10);
  g.put(0, 0, 7);
  {
    WritablePage page = g.cache->write_new(0, kPage, PagePriority::Normal).value();
    EXPECT_EQ(page.memory()[5], 0);
    page.memory()[5] = 2;
  }
  EXPECT_EQ(g.disk->bytes()[5], 7);
  ASSERT_TRUE(g.cache->flush(false));
  EXPECT_EQ(g.disk->bytes()[5], 2);
}

// A store that outgrows its address range moves its bytes; a page being written in place at the old address is
// carried over at write-back.
TEST(CachedFileTest, PagesWrittenInPlaceSurviveTheBackendMoving) {
  InMemoryFixture f;
  WritablePage page = f.cache->write_new(2 * kPage, kPage, PagePriority::Normal).value();
  page.memory()[1] = 1;
  ASSERT_TRUE(f.cache->resize(std::uint64_t{65} << 30));
  ASSERT_NE(page.memory().data(), f.in_backend(2 * kPage));
  EXPECT_EQ(f.in_backend(2 * kPage)[1], 1);
  page.memory()[2] = 2;
  { WritablePage dropped = std::move(page); }
  // Until then every read sees the bytes where they are written, not the backend's copy of them.
  EXPECT_EQ(f.cache->read_page(2 * kPage, kPage, false, PageNumber()).value().memory()[2], 2);
  EXPECT_EQ((*f.cache->read(2 * kPage, kPage, false).value())[2], 2);
  std::uint8_t seen = 0;
  ASSERT_TRUE(f.cache->read_with(2 * kPage, kPage, false, [&](std::span<const std::uint8_t> b) { seen = b[2]; }));
  EXPECT_EQ(seen, 2);
  ASSERT_TRUE(f.cache->flush(false));
  EXPECT_EQ(f.in_backend(2 * kPage)[1], 1);
  EXPECT_EQ(f.in_backend(2 * kPage)[2], 2);
}

TEST(CachedFileDeathTest, EngineInvariantsStop) {
  {
    Fixture f(10, 10);
    WritablePage page = f.write(0, true, PagePriority::Normal);
    EXPECT_DEATH((void)f.cache->flush(false), "Write buffer was flushed while a page was out for writing\\.");
    EXPECT_DEATH((void)f.cache->read(0, kPage, false), "Page was read while it was out for writing\\.");
    EXPECT_DEATH((void)f.cache->write(0, kPage, true, PagePriority::Normal),
                 "Page was taken for writing while already out for writing\\.");
    EXPECT_DEATH(f.cache->drop_buffered_write(0), "Buffered write was dropped while its page was out for writing\\.");
  }
  {
    Fixture f(10, 10);
    const PageBytes held = f.read(4096);
    EXPECT_DEATH((void)f.cache->write(4096, kPage, false, std::nullopt),
                 "Page was taken for writing while another holder still referenced it\\.");
    EXPECT_DEATH((void)f.cache->write(4096, 2 * kPage, false, std::nullopt),
                 "cache inconsistency 8192 != 4096 for offset 4096");
    EXPECT_DEATH((void)f.cache->write(100, kPage, true, PagePriority::Normal), "assertion `left == right` failed");
  }
  {
    // A page written in place keeps the rules of a buffered one, and a view of it counts as a holder.
    InMemoryFixture f;
    {
      WritablePage page = f.cache->write_new(0, kPage, PagePriority::Normal).value();
      EXPECT_DEATH((void)f.cache->flush(false), "Write buffer was flushed while a page was out for writing\\.");
      EXPECT_DEATH((void)f.cache->read_page(0, kPage, false, PageNumber()),
                   "Page was read while it was out for writing\\.");
      EXPECT_DEATH((void)f.cache->write(0, kPage, false, std::nullopt),
                   "Page was taken for writing while already out for writing\\.");
      EXPECT_DEATH(f.cache->drop_buffered_write(0),
                   "Buffered write was dropped while its page was out for writing\\.");
    }
    const PageHandle view = f.cache->read_page(0, kPage, false, PageNumber()).value();
    (void)f.cache->read_page(0, kPage, false, PageNumber()).value();  // another view, gone: the first still counts
    EXPECT_DEATH((void)f.cache->write(0, kPage, false, std::nullopt),
                 "Page was taken for writing while another holder still referenced it\\.");
    EXPECT_DEATH(f.cache->drop_buffered_write(0), "Page was freed while another holder still referenced it\\.");
    // At a rollback the views are their caller's to drop.
    f.cache->drop_buffered_write(0, true);
    EXPECT_FALSE(f.cache->buffered(0));
  }
}

}  // namespace
}  // namespace velk
