#include "velk/page_store/page_manager.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <random>
#include <vector>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/test_backend.h"

namespace velk {
namespace {

constexpr std::uint64_t kP = 4096;
constexpr std::uint64_t kNewStoreLen = 1589248;

BtreeRoot root(std::uint32_t index, std::uint64_t checksum) {
  return BtreeRoot{PageNumber(0, index, 0), Checksum{checksum, checksum + 1}};
}

// A page manager over a TestBackend whose bytes outlive it, so the store can be reopened.
struct Store {
  Store() { reopen(); }
  void reopen() {
    pm.reset();
    auto opened = PageManager::open(std::make_unique<TestBackend>(disk), PageStoreSettings{});
    ASSERT_TRUE(opened) << debug(opened.error());
    pm = std::move(opened).value();
  }
  std::size_t syncs() const { return disk->sync_flags().size(); }
  PageNumber allocate(std::uint8_t fill = 0) {
    auto page = pm->allocate(kP, PagePriority::Normal);
    EXPECT_TRUE(page);
    std::fill(page->memory().begin(), page->memory().end(), fill);
    return page->page_number();
  }
  std::pair<DatabaseHeader, HeaderCheck> stored_header() const { return DatabaseHeader::from_bytes(disk->bytes()); }

  std::shared_ptr<TestBackend::Disk> disk = std::make_shared<TestBackend::Disk>();
  std::unique_ptr<PageManager> pm;
};

TEST(PageManagerTest, OrderOfARequest) {
  const std::pair<std::uint64_t, std::uint8_t> cases[] = {
      {0, 0}, {1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {12288, 2}, {4096ull << 20, 20}, {(4096ull << 20) + 1, 21},
      {~0ull, 52}};  // no wrap to a small order near the top of the range
  for (const auto& [bytes, order] : cases) EXPECT_EQ(order_for_size(bytes, 4096), order) << bytes;
}

TEST(PageManagerTest, NewStore) {
  Store s;
  const DatabaseHeader h = s.pm->header();
  EXPECT_EQ(h.full_region_count, 0u);
  EXPECT_EQ(h.trailing_region_data_pages, 257u);
  EXPECT_EQ(h.region_header_pages, 130u);
  EXPECT_EQ(h.region_max_data_pages, 1048576u);
  EXPECT_EQ(to_string(h.region_tracker), "r0.256/0");
  EXPECT_EQ(s.disk->bytes().size(), kNewStoreLen);
  for (const CommitSlot& slot : h.slots) EXPECT_EQ(slot, CommitSlot{});
  EXPECT_EQ(s.stored_header().first, h);
  EXPECT_EQ(s.stored_header().second, HeaderCheck{});
  EXPECT_FALSE(s.pm->needs_recovery());
  EXPECT_EQ(s.pm->free_blocks(), (std::vector<PageNumber>{PageNumber(0, 0, 8)}));
  // The region header holds the stored allocator: version 1, its length, then the allocator.
  const auto bytes = s.disk->bytes();
  EXPECT_EQ(bytes[kP], 1);
  EXPECT_EQ(bytes[kP + 4] | (bytes[kP + 5] << 8) | (bytes[kP + 6] << 16), 529312);
}

TEST(PageManagerTest, FirstAllocationSitsBesideTheTracker) {
  Store s;
  auto page = s.pm->allocate(100, PagePriority::Low);
  ASSERT_TRUE(page);
  EXPECT_EQ(to_string(page->page_number()), "r0.0/0");
  EXPECT_EQ(page->memory().size(), kP);
  EXPECT_EQ(page->priority(), PagePriority::Low);
  EXPECT_EQ(s.pm->page_offset(page->page_number()), kP + 130 * kP);
  EXPECT_EQ(s.pm->page_offset(PageNumber(0, 3, 2)), kP + 130 * kP + 3 * 4 * kP);
}

TEST(PageManagerTest, GrowsWhenNoRegionHasRoom) {
  Store s;
  for (int i = 0; i < 256; ++i) s.allocate();
  EXPECT_EQ(s.pm->header().trailing_region_data_pages, 257u);
  const PageNumber grown = s.allocate();
  EXPECT_EQ(grown, PageNumber(0, 257, 0));
  EXPECT_EQ(s.pm->header().trailing_region_data_pages, 514u);
  EXPECT_EQ(s.disk->bytes().size(), kP + (130 + 514) * kP);
}

TEST(PageManagerTest, FailedGrowthNeedsRecoveryAndKeepsTheLayout) {
  Store s;
  for (int i = 0; i < 256; ++i) s.allocate();
  s.disk->fail(TestBackend::Op::SetLen);
  const auto page = s.pm->allocate(kP, PagePriority::Normal);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), StorageError::io(TestBackend::injected_error()));
  EXPECT_TRUE(s.pm->needs_recovery());
  EXPECT_EQ(s.pm->header().trailing_region_data_pages, 257u);
  EXPECT_EQ(s.disk->bytes().size(), kNewStoreLen);
}

TEST(PageManagerTest, RequestAboveTheLargestOrderIsRefused) {
  Store s;
  const auto page = s.pm->allocate((kP << 20) + 1, PagePriority::Normal);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), StorageError::value_too_large((kP << 20) + 1));
  EXPECT_EQ(s.pm->free_blocks(), (std::vector<PageNumber>{PageNumber(0, 0, 8)}));
}

// With larger pages a region holds fewer than 2^20 of them: a block larger than a whole region is refused as well,
// before the store grows for it.
TEST(PageManagerTest, RequestLargerThanARegionIsRefused) {
  PageStoreSettings settings;
  settings.page_size = 8192;  // a region holds 2^19 pages
  auto opened = PageManager::open(std::make_unique<InMemoryBackend>(), settings);
  ASSERT_TRUE(opened);
  PageManager& pm = **opened;
  const auto free_blocks = pm.free_blocks();
  const std::uint64_t len = pm.layout().len();
  const auto page = pm.allocate((8192ull << 19) + 1, PagePriority::Normal);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), StorageError::value_too_large((8192ull << 19) + 1));
  EXPECT_EQ(pm.free_blocks(), free_blocks);
  EXPECT_EQ(pm.layout().len(), len);
  EXPECT_FALSE(pm.needs_recovery());
}

TEST(PageManagerTest, TryFreeUncommittedAndRollback) {
  Store s;
  const PageNumber a = s.allocate(7);
  EXPECT_TRUE(s.pm->uncommitted(a));
  EXPECT_TRUE(s.pm->cache().buffered(s.pm->page_offset(a)));
  EXPECT_TRUE(s.pm->try_free_uncommitted(a));
  EXPECT_FALSE(s.pm->uncommitted(a));
  EXPECT_FALSE(s.pm->cache().buffered(s.pm->page_offset(a)));  // its bytes never reach the backend
  EXPECT_FALSE(s.pm->try_free_uncommitted(a));

  const PageNumber b = s.allocate(8);
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  EXPECT_FALSE(s.pm->try_free_uncommitted(b));  // committed: the caller records it as freed instead
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(b)], 8);
  // Asked all at once, the answers are uncommitted()'s, in order.
  const PageNumber c = s.allocate();
  const PageNumber asked[] = {b, c, a, c};
  bool answers[] = {true, false, true, false};
  s.pm->uncommitted_each(asked, answers);
  EXPECT_EQ(std::vector<bool>(std::begin(answers), std::end(answers)), (std::vector<bool>{false, true, false, true}));
  s.pm->rollback_uncommitted();

  const auto before = s.pm->free_blocks();
  s.allocate();
  s.allocate();
  // A block whose page could not be taken for writing stays allocated and uncommitted until rolled back.
  s.disk->fail(TestBackend::Op::SyncData);
  ASSERT_FALSE(s.pm->cache().flush(false));
  EXPECT_FALSE(s.pm->allocate(kP, PagePriority::Normal));
  s.pm->rollback_uncommitted();
  EXPECT_EQ(s.pm->free_blocks(), before);
}

// What the store holds, worked out from its layout and its free blocks alone: the header page, each region's header
// pages, and every data page that is not free.
std::uint64_t held_by_layout(const PageManager& pm) {
  const DatabaseLayout layout = pm.layout();
  std::uint64_t pages = 1;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) pages += layout.full_region.header_pages + layout.region_layout(r).num_pages;
  for (const PageNumber& free : pm.free_blocks()) pages -= std::uint64_t{1} << free.page_order;
  return pages * kP;
}

// The bytes in use follow every change of the allocator state: blocks of every order handed out, freed at once or
// after a commit, rolled back, the store growing and giving back its end, a clean close and reopen (counted anew
// from the stored state), a reopen without close (a fresh state) and the repair marking the pages it reaches.
TEST(PageManagerTest, BytesInUseFollowEveryChangeOfTheAllocatorState) {
  Store s;
  EXPECT_EQ(s.pm->bytes_in_use(), (1 + 130 + 1) * kP);  // the header, the region's header pages, the tracker page
  ASSERT_TRUE(s.pm->mark_recovery_required());
  std::mt19937 rng(7);
  std::vector<PageNumber> uncommitted, committed;
  std::uint64_t id = 2;
  const auto check = [&](const char* step, int round) {
    ASSERT_EQ(s.pm->bytes_in_use(), held_by_layout(*s.pm)) << step << " in round " << round;
  };
  const auto commit = [&] {
    ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{id++}, false, false));
    committed.insert(committed.end(), uncommitted.begin(), uncommitted.end());
    uncommitted.clear();
  };
  for (int round = 0; round < 200; ++round) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto page = s.pm->allocate(kP << (rng() % 6), PagePriority::Normal);  // 1 to 32 pages
        ASSERT_TRUE(page);
        uncommitted.push_back(page->page_number());
        check("allocate", round);
        break;
      }
      case 3:
        if (!uncommitted.empty()) {
          const std::size_t i = rng() % uncommitted.size();
          EXPECT_TRUE(s.pm->try_free_uncommitted(uncommitted[i]));
          uncommitted.erase(uncommitted.begin() + static_cast<std::ptrdiff_t>(i));
          check("free uncommitted", round);
        }
        break;
      case 4:
        s.pm->rollback_uncommitted();
        uncommitted.clear();
        check("rollback", round);
        break;
      case 5:
      case 6:
        commit();
        check("commit", round);
        break;
      default:
        // A committed block no reader needs any more, as a commit releases it.
        if (!committed.empty()) {
          const std::size_t i = rng() % committed.size();
          s.pm->free(committed[i]);
          committed.erase(committed.begin() + static_cast<std::ptrdiff_t>(i));
          check("free", round);
        }
        break;
    }
  }
  // The store grows for blocks its region cannot hold, then gives back its end once the highest blocks are freed.
  const std::uint64_t length = s.pm->layout().len();
  while (s.pm->layout().len() == length) {
    auto page = s.pm->allocate(8 * kP, PagePriority::Normal);
    ASSERT_TRUE(page);
    uncommitted.push_back(page->page_number());
    check("allocate", -1);
  }
  commit();
  const std::uint64_t grown = s.pm->layout().len();
  std::sort(committed.begin(), committed.end(),
            [&](PageNumber a, PageNumber b) { return s.pm->page_offset(a) < s.pm->page_offset(b); });
  while (s.pm->layout().len() == grown) {
    ASSERT_FALSE(committed.empty());
    s.pm->free(committed.back());
    committed.pop_back();
    check("free", -1);
    commit();
    check("commit", -1);
  }
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{id++}, false, false));
  const std::uint64_t held = s.pm->bytes_in_use();
  s.pm->close();
  s.reopen();
  EXPECT_EQ(s.pm->bytes_in_use(), held);
  check("clean reopen", 0);

  // A store that was not closed comes back with every data page free, until its pages are recorded again.
  ASSERT_TRUE(s.pm->mark_recovery_required());
  s.reopen();
  ASSERT_TRUE(s.pm->needs_recovery());
  EXPECT_EQ(s.pm->bytes_in_use(), (1 + 130) * kP);
  ASSERT_FALSE(committed.empty());
  ASSERT_TRUE(s.pm->mark_tree_allocated(committed, false));
  check("recorded", 0);
  // A walk that meets a page twice ends there, with what it recorded before counted.
  const PageNumber free = s.pm->free_blocks().front();
  const PageNumber page(free.region, free.page_index << free.page_order, 0);
  EXPECT_FALSE(s.pm->mark_tree_allocated(std::vector<PageNumber>{page, page}, false));
  check("recorded twice", 0);
  EXPECT_EQ(s.pm->bytes_in_use(), held_by_layout(*s.pm));
}

// A store that grows by whole regions counts each one's header pages, and stops counting them when it gives the
// region back. The block taken is a whole region's (4 GiB): the in-memory backend touches none of it.
TEST(PageManagerTest, BytesInUseCountTheHeaderPagesOfEveryRegion) {
  auto opened = PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{});
  ASSERT_TRUE(opened);
  PageManager& pm = **opened;
  ASSERT_TRUE(pm.mark_recovery_required());
  PageNumber whole;
  {
    auto page = pm.allocate(kP << 20, PagePriority::Normal, PageFill::Written);
    ASSERT_TRUE(page);
    whole = page->page_number();
  }
  const std::uint32_t regions = pm.layout().num_regions();
  ASSERT_GE(regions, 2u);
  EXPECT_EQ(pm.bytes_in_use(), held_by_layout(pm));
  EXPECT_EQ(pm.bytes_in_use(), (1 + regions * 130 + 1 + (std::uint64_t{1} << 20)) * kP);
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  pm.free(whole);
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{3}, false, false));
  ASSERT_LT(pm.layout().num_regions(), regions);
  EXPECT_EQ(pm.bytes_in_use(), held_by_layout(pm));
  pm.close();
}

TEST(PageManagerTest, FreedBufferedPageIsNeverWritten) {
  Store s;
  const PageNumber keep = s.allocate(1);
  const PageNumber drop = s.allocate(2);
  s.pm->free(drop);
  ASSERT_TRUE(s.pm->commit(root(keep.page_index, 1), std::nullopt, std::nullopt, TransactionId{2}, false, false));
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(keep)], 1);
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(drop)], 0);
}

TEST(PageManagerTest, ReadsAndWritesPagesAllocatedSinceTheLastCommit) {
  Store s;
  const PageNumber p = s.allocate(3);
  {
    auto handle = s.pm->get_page(p);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->memory()[0], 3);
  }
  {
    auto page = s.pm->writable_page(p);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page_number(), p);
    page->memory()[0] = 4;
  }
  EXPECT_EQ(s.pm->get_page(p)->memory()[0], 4);
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  EXPECT_EQ(s.pm->get_page(p, PageHint::Clean)->memory()[0], 4);
  EXPECT_DEATH((void)s.pm->writable_page(p), "Only a page allocated since the last commit can be written\\.");
}

// On a backend that lends its bytes, committed pages are read as views of the store itself; a page allocated since
// the last commit keeps its own buffer.
TEST(PageManagerTest, CommittedPagesAreLentByTheInMemoryBackend) {
  auto pm = PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value();
  ASSERT_TRUE(pm->mark_recovery_required());
  const auto allocate = [&](std::uint8_t mark) {
    WritablePage page = pm->allocate(3 * 4096, PagePriority::Normal).value();
    page.memory()[5] = mark;
    return page.page_number();
  };
  const PageNumber committed = allocate(9);
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  const PageNumber fresh = allocate(10);
  for (const PageHint hint : {PageHint::Clean, PageHint::None}) {
    const PageHandle lent = pm->get_page(committed, hint).value();
    EXPECT_TRUE(lent.is_lent());
    EXPECT_EQ(lent.memory().size(), 4u * 4096);
    EXPECT_EQ(lent.memory()[5], 9);
    EXPECT_EQ(lent.memory().data(), pm->cache().backend().lend(pm->page_offset(committed), 4 * 4096));
  }
  // A descent's view of the committed page is the same bytes; a page number past the store's end is not lent.
  const auto viewed = pm->lend_committed(committed);
  EXPECT_EQ(viewed.data(), pm->get_page(committed, PageHint::Clean)->memory().data());
  EXPECT_EQ(viewed.size(), 4u * 4096);
  EXPECT_TRUE(pm->lend_committed(PageNumber(0, 0xFFFFF, 0)).empty());
  // The committed pages of one window are those same views.
  const CommittedPages pages = pm->committed_pages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.page(committed).data(), viewed.data());
  EXPECT_EQ(pages.page(committed).size(), viewed.size());
  EXPECT_TRUE(pages.page(PageNumber(0, 0xFFFFF, 0)).empty());
  EXPECT_FALSE(pm->get_page(PageNumber(0, 0xFFFFF, 0), PageHint::Clean));
  // A page allocated since is read where it is being written.
  const PageHandle buffered = pm->get_page(fresh, PageHint::None).value();
  EXPECT_TRUE(buffered.is_lent());
  EXPECT_EQ(buffered.memory().data(), pm->cache().backend().lend(pm->page_offset(fresh), 4 * 4096));
  EXPECT_EQ(buffered.memory()[5], 10);
  pm->rollback_uncommitted();
  pm->close();
}

// An in-memory store whose syncs fail on demand: a store that lends its bytes, for what a failed sync does to lending.
class FailingSyncBackend final : public StorageBackend {
 public:
  explicit FailingSyncBackend(std::shared_ptr<std::atomic<bool>> fail) : fail_(std::move(fail)) {}
  base::Result<std::uint64_t, IoError> len() const override { return inner_.len(); }
  base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const override {
    return inner_.read(offset, length);
  }
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const override {
    return inner_.lend(offset, length);
  }
  LentWindow lent_window() const override { return inner_.lent_window(); }
  base::Result<void, IoError> set_len(std::uint64_t length) override { return inner_.set_len(length); }
  base::Result<void, IoError> sync_data(bool eventual) override {
    if (fail_->load()) return base::Err(TestBackend::injected_error());
    return inner_.sync_data(eventual);
  }
  base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return inner_.write(offset, bytes);
  }
  std::string debug() const override { return "FailingSyncBackend"; }

 private:
  InMemoryBackend inner_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

// Once a sync failed the cache refuses reads, and a committed page the backend would lend is refused the same way:
// no view of it, and get_page reports the failure.
TEST(PageManagerTest, AFailedSyncStopsLendingCommittedPages) {
  const auto fail = std::make_shared<std::atomic<bool>>(false);
  auto pm = PageManager::open(std::make_unique<FailingSyncBackend>(fail), PageStoreSettings{}).value();
  ASSERT_TRUE(pm->mark_recovery_required());
  const PageNumber committed = pm->allocate(4096, PagePriority::Normal).value().page_number();
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  ASSERT_FALSE(pm->lend_committed(committed).empty());
  ASSERT_FALSE(pm->committed_pages().page(committed).empty());
  const CommittedPages taken_before = pm->committed_pages();  // a reader's window, taken before the sync fails
  ASSERT_TRUE(pm->get_page(committed, PageHint::Clean)->is_lent());
  fail->store(true);
  (void)pm->allocate(4096, PagePriority::Normal).value();
  ASSERT_FALSE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{3}, false, false));
  ASSERT_TRUE(pm->cache().sync_failed());
  EXPECT_TRUE(pm->lend_committed(committed).empty());
  EXPECT_TRUE(pm->committed_pages().empty());
  EXPECT_TRUE(taken_before.page(committed).empty());
  for (const PageHint hint : {PageHint::Clean, PageHint::None}) {
    const auto page = pm->get_page(committed, hint);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), StorageError::io(IoError::other()));  // the cache's refusal after a failed sync
  }
}

// A store's bytes in address space reserved at once (MAP_NORESERVE), shared by the backends made over it so that a
// store can be reopened: a store of two regions, over 4 GiB long, costs only the pages written.
struct Reservation {
  explicit Reservation(std::uint64_t capacity) : capacity(capacity) {
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data = mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
  }
  ~Reservation() {
    if (data != nullptr) ::munmap(data, capacity);
  }
  std::uint8_t* data;
  std::uint64_t capacity;
  std::uint64_t size = 0;
};

// Lends its bytes, as the in-memory backend does.
class ReservedBackend final : public StorageBackend {
 public:
  explicit ReservedBackend(std::shared_ptr<Reservation> reservation) : r_(std::move(reservation)) {}
  base::Result<std::uint64_t, IoError> len() const override { return r_->size; }
  base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const override {
    if (!range_inside(offset, length, r_->size)) return base::Err(IoError::out_of_range());
    return std::vector<std::uint8_t>(r_->data + offset, r_->data + offset + length);
  }
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const override {
    return lent_window().lend(offset, length);
  }
  LentWindow lent_window() const override { return LentWindow{r_->data, r_->size}; }
  base::Result<void, IoError> set_len(std::uint64_t length) override {
    if (length > r_->capacity) return base::Err(IoError::other());
    if (length < r_->size) std::fill(r_->data + length, r_->data + r_->size, 0);
    r_->size = length;
    return {};
  }
  base::Result<void, IoError> sync_data(bool) override { return {}; }
  base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!range_inside(offset, bytes.size(), r_->size)) return base::Err(IoError::out_of_range());
    std::copy(bytes.begin(), bytes.end(), r_->data + offset);
    return {};
  }
  std::string debug() const override { return "ReservedBackend"; }

 private:
  std::shared_ptr<Reservation> r_;
};

// A page number read from stored bytes may name anything. In a store of a full region and a trailing one of 10 data
// pages (pages of 8192 bytes: 2^19 data pages a region), a block just past region 0's data pages would be read from
// region 1's header pages; other numbers lie past the store or have an order no region holds. All of them are
// Corrupted for get_page and lent by nothing, while blocks at the very end of each region are read.
TEST(PageManagerTest, PageNumbersThatNameNoBlockOfTheStoreAreRefused) {
  constexpr std::uint64_t kPage = 8192;
  constexpr std::uint32_t kRegionPages = 1u << 19;
  const auto reservation = std::make_shared<Reservation>(std::uint64_t{6} << 30);
  ASSERT_NE(reservation->data, nullptr);
  PageStoreSettings settings;
  settings.page_size = kPage;
  std::uint32_t header_pages = 0;
  {
    auto created = PageManager::open(std::make_unique<ReservedBackend>(reservation), settings).value();
    ASSERT_TRUE(created->mark_recovery_required());  // and never closed: the reopen takes the layout of the length
    header_pages = created->header().region_header_pages;
  }
  reservation->size = kPage + (header_pages + kRegionPages) * kPage + (header_pages + 10) * kPage;
  auto pm = PageManager::open(std::make_unique<ReservedBackend>(reservation), settings).value();
  ASSERT_EQ(pm->layout().num_regions(), 2u);
  ASSERT_EQ(pm->layout().region_layout(1).num_pages, 10u);
  const CommittedPages committed = pm->committed_pages();
  ASSERT_FALSE(committed.empty());

  const PageNumber refused[] = {
      {0, kRegionPages, 0},      // region 0's data pages end before it: region 1's header pages
      {0, kRegionPages / 2, 1},  // the same place at order 1
      {0, 0, 20},                // larger than a region
      {0, 0, 21},                // above the largest order
      {0, 0xFFFFF, 31},          // the largest number: its offset and length overflow
      {1, 10, 0},                // past the trailing region's data pages
      {1, 2, 2},                 // running past them
      {2, 0, 0},                 // a region the store does not have
  };
  const auto error_of = [](const auto& result) { return result ? std::string("no error") : debug(result.error()); };
  for (const PageNumber page : refused) {
    SCOPED_TRACE(to_string(page));
    const std::string outside = debug(StorageError::corrupted("Page " + to_string(page) + " lies outside the store"));
    for (const PageHint hint : {PageHint::Clean, PageHint::None}) {
      EXPECT_EQ(error_of(pm->get_page(page, hint)), outside);
    }
    EXPECT_EQ(error_of(pm->read_page_with(page, PageHint::None, [](std::span<const std::uint8_t>) {})), outside);
    EXPECT_TRUE(pm->lend_committed(page).empty());
    EXPECT_TRUE(committed.page(page).empty());
  }
  for (const PageNumber page : {PageNumber(0, kRegionPages - 1, 0), PageNumber(0, kRegionPages / 4 - 1, 2),
                                PageNumber(1, 9, 0), PageNumber(1, 1, 2)}) {
    SCOPED_TRACE(to_string(page));
    const auto got = pm->get_page(page, PageHint::Clean);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->memory().data(), reservation->data + pm->page_offset(page));
    EXPECT_EQ(committed.page(page).data(), got->memory().data());
    EXPECT_EQ(pm->lend_committed(page).data(), got->memory().data());
  }
}

struct CommitCase {
  bool two_phase;
  bool eventual;
};

class PageManagerCommitTest : public testing::TestWithParam<CommitCase> {};

TEST_P(PageManagerCommitTest, WritesTheSecondarySlotThenFlipsThePrimaryBit) {
  const CommitCase c = GetParam();
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  const auto old_primary = s.stored_header().first.to_bytes(true, false);
  std::vector<std::array<std::uint8_t, DB_HEADER_SIZE>> at_sync;
  s.disk->on_sync([&](std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, DB_HEADER_SIZE> h;
    std::copy_n(bytes.begin(), DB_HEADER_SIZE, h.begin());
    at_sync.push_back(h);
  });
  const std::size_t syncs = s.syncs();
  const PageNumber page = s.allocate(9);
  ASSERT_TRUE(s.pm->commit(root(page.page_index, 5), root(1, 6), std::nullopt, TransactionId{2}, c.eventual,
                           c.two_phase));

  ASSERT_EQ(at_sync.size(), c.two_phase ? 2u : 1u);
  std::vector<bool> flags(syncs, false);
  flags.insert(flags.end(), at_sync.size(), c.eventual);
  EXPECT_EQ(s.disk->sync_flags(), flags);
  for (std::size_t i = 0; i < at_sync.size(); ++i) {
    const auto& bytes = at_sync[i];
    const auto [h, check] = DatabaseHeader::from_bytes(bytes);
    EXPECT_EQ(check, HeaderCheck{});
    // The old primary slot is never written by the commit.
    EXPECT_TRUE(std::equal(bytes.begin() + 64, bytes.begin() + 192, old_primary.begin() + 64));
    EXPECT_EQ(h.slots[1].transaction_id.id, 2u);
    EXPECT_EQ(h.slots[1].user_root, root(page.page_index, 5));
    EXPECT_EQ(h.slots[1].system_root, root(1, 6));
    EXPECT_FALSE(h.slots[1].freed_root);
    EXPECT_TRUE(h.recovery_required);
    // With two phases the first sync still names the old primary.
    const bool last = i + 1 == at_sync.size();
    EXPECT_EQ(bytes[9] & 1, last ? 1 : 0);
  }
  EXPECT_EQ(s.pm->header().primary_slot, 1);
  EXPECT_EQ(s.pm->latest_transaction_id().id, 2u);
  EXPECT_EQ(s.pm->latest_system_root(), root(1, 6));
  EXPECT_FALSE(s.pm->uncommitted(page));
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(page)], 9);

  // Committing the same roots again still writes a new slot, the other one.
  ASSERT_TRUE(s.pm->commit(root(page.page_index, 5), root(1, 6), std::nullopt, TransactionId{3}, false, false));
  const DatabaseHeader h = s.stored_header().first;
  EXPECT_EQ(h.primary_slot, 0);
  EXPECT_EQ(h.slots[0].transaction_id.id, 3u);
  EXPECT_EQ(h.slots[1].transaction_id.id, 2u);
}

INSTANTIATE_TEST_SUITE_P(Flags, PageManagerCommitTest,
                         testing::Values(CommitCase{false, false}, CommitCase{true, false}, CommitCase{true, true},
                                         CommitCase{false, true}));

TEST(PageManagerTest, CommitGivesBackTheFreeEndOfTheStore) {
  struct Case {
    std::uint32_t used_prefix;
    std::uint32_t pages_after;
  };
  const Case cases[] = {{57, 157}, {0, 129}, {137, 257}};
  for (const Case& c : cases) {
    Store s;
    // Move the tracker out of the way so that the end of the region can be free.
    s.pm->with_allocator_state([&](AllocatorState& state) {
      state.regions[0].free(256, 0);
      for (std::uint32_t i = 0; i < c.used_prefix; ++i) state.regions[0].mark_allocated(i, 0);
    });
    ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
    EXPECT_EQ(s.pm->header().trailing_region_data_pages, c.pages_after) << c.used_prefix;
    EXPECT_EQ(s.stored_header().first.trailing_region_data_pages, c.pages_after);
    EXPECT_EQ(s.disk->bytes().size(), kNewStoreLen - (257 - c.pages_after) * kP);
    // The pages given back name no block of the store any more.
    EXPECT_TRUE(s.pm->get_page(PageNumber(0, c.pages_after - 1, 0)));
    const PageNumber past(0, c.pages_after, 0);
    const auto refused = s.pm->get_page(past);
    EXPECT_EQ(refused ? std::string("no error") : debug(refused.error()),
              debug(StorageError::corrupted("Page " + to_string(past) + " lies outside the store")));
  }
}

TEST(PageManagerTest, CloseStoresTheAllocatorStateAndClearsTheRecoveryBit) {
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  EXPECT_TRUE(s.stored_header().first.recovery_required);
  const PageNumber a = s.allocate(1);
  s.allocate(2);
  ASSERT_TRUE(s.pm->commit(root(a.page_index, 1), std::nullopt, std::nullopt, TransactionId{2}, false, false));
  const auto free_blocks = s.pm->free_blocks();
  const DatabaseHeader header = s.pm->header();
  s.pm->close();
  EXPECT_FALSE(s.stored_header().first.recovery_required);
  s.reopen();
  EXPECT_FALSE(s.pm->needs_recovery());
  EXPECT_EQ(s.pm->free_blocks(), free_blocks);
  DatabaseHeader expected = header;
  expected.recovery_required = false;
  EXPECT_EQ(s.pm->header(), expected);
  EXPECT_EQ(s.pm->latest_transaction_id().id, 2u);
}

TEST(PageManagerTest, StoreNotClosedIsOpenedForRecoveryWithAFreshState) {
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  s.allocate();
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  s.reopen();  // no close
  EXPECT_TRUE(s.pm->needs_recovery());
  EXPECT_TRUE(s.pm->header().recovery_required);
  EXPECT_EQ(s.pm->free_blocks(), (std::vector<PageNumber>{PageNumber(0, 256, 0), PageNumber(0, 0, 8)}));
  EXPECT_EQ(s.pm->latest_transaction_id().id, 2u);
}

TEST(PageManagerTest, CloseMakesANonDurableCommitDurable) {
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  const PageNumber a = s.allocate(5);
  const std::size_t syncs = s.syncs();
  ASSERT_TRUE(s.pm->non_durable_commit(root(a.page_index, 3), std::nullopt, std::nullopt, TransactionId{2}));
  EXPECT_EQ(s.syncs(), syncs);
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(a)], 5);  // written back, not synced
  EXPECT_EQ(s.pm->latest_transaction_id().id, 2u);
  EXPECT_EQ(s.stored_header().first.primary().transaction_id.id, 0u);
  s.pm->close();
  EXPECT_EQ(s.syncs(), syncs + 2 + 2);  // the two-phase commit, then the state and the clean header
  const DatabaseHeader h = s.stored_header().first;
  EXPECT_EQ(h.primary().transaction_id.id, 2u);
  EXPECT_EQ(h.primary().user_root, root(a.page_index, 3));
  EXPECT_FALSE(h.recovery_required);
}

TEST(PageManagerTest, CommitAfterAFailedCommitIsRefusedNotStopped) {
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  s.allocate();
  s.disk->fail(TestBackend::Op::Write);
  const auto failed = s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError::io(TestBackend::injected_error()));
  EXPECT_TRUE(s.pm->needs_recovery());
  s.disk->heal();
  const auto refused = s.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{3}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "I/O error: The store needs recovery after a failed write; reopen it.");
  EXPECT_EQ(s.pm->latest_transaction_id().id, 0u);
  s.pm->close();
  EXPECT_TRUE(s.stored_header().first.recovery_required);  // repaired at the next open
}

TEST(PageManagerTest, MalformedStoredAllocatorStateIsCorrupted) {
  struct Case {
    std::uint64_t at;  // byte of the store to damage
    std::uint8_t value;
  };
  const std::uint64_t region_header = kP;
  const std::uint64_t tracker = kP + (130 + 256) * kP;
  const Case cases[] = {
      {region_header, 2},           // version
      {region_header + 6, 0x7F},    // allocator length beyond the header pages
      {region_header + 8, 21},      // max order
      {region_header + 12, 0x0F},   // allocator length (pages) differs from the layout
      {region_header + 16, 0x0F},   // first end offset
      {tracker, 20},                // order count
      {tracker + 5, 0xFF},          // bitmap length
  };
  for (const Case& c : cases) {
    Store s;
    s.pm->close();
    auto bytes = s.disk->bytes();
    bytes[c.at] = c.value;
    s.disk->set_bytes(bytes);
    auto opened = PageManager::open(std::make_unique<TestBackend>(s.disk), PageStoreSettings{});
    ASSERT_FALSE(opened) << c.at;
    ASSERT_TRUE(std::holds_alternative<StorageError>(opened.error().value));
    EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(std::get<StorageError>(opened.error().value).value))
        << debug(opened.error());
  }
}

// Every region's allocator has the capacity of a full region: one of a smaller capacity would stop the program
// once its region grew to a full one.
TEST(PageManagerTest, StoredAllocatorOfAnotherCapacityIsCorrupted) {
  Store s;
  s.pm->close();
  BuddyAllocator other(257, (1u << 20) - 1);  // a page short of a full region: one order fewer
  other.set_allocated(*other.alloc_order(0), 0);  // the tracker page, 256
  const auto stored = other.to_bytes();
  auto bytes = s.disk->bytes();
  for (int i = 0; i < 4; ++i) bytes[kP + 4 + i] = static_cast<std::uint8_t>(stored.size() >> (8 * i));
  std::copy(stored.begin(), stored.end(), bytes.begin() + kP + 8);
  s.disk->set_bytes(bytes);
  auto opened = PageManager::open(std::make_unique<TestBackend>(s.disk), PageStoreSettings{});
  ASSERT_FALSE(opened);
  ASSERT_TRUE(std::holds_alternative<StorageError>(opened.error().value));
  EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(std::get<StorageError>(opened.error().value).value))
      << debug(opened.error());
}

TEST(PageManagerTest, OpenRefusesStoresItCannotUse) {
  const auto reopen_with = [](std::size_t at, std::uint8_t value, std::uint64_t page_size) {
    Store s;
    s.pm->close();
    auto bytes = s.disk->bytes();
    bytes[at] = value;
    s.disk->set_bytes(bytes);
    PageStoreSettings settings;
    settings.page_size = page_size;
    auto opened = PageManager::open(std::make_unique<TestBackend>(s.disk), settings);
    EXPECT_FALSE(opened);
    return opened ? std::string() : display(opened.error());
  };
  EXPECT_EQ(reopen_with(64, 0, kP), "Manual upgrade required. Expected file format version 1, but file is version 0");
  EXPECT_EQ(reopen_with(192, 2, kP), "DB corrupted: Expected file format version 1, found 2");
  EXPECT_EQ(reopen_with(0, 'v', 8192), "DB corrupted: Store page size 4096 differs from the requested page size 8192");
  EXPECT_EQ(reopen_with(24, 9, kP), "DB corrupted: Store region count exceeds the file");
}

TEST(PageManagerTest, BackendWithoutTheMagicIsCreatedAnew) {
  // Shorter or longer than a new store: either way the new store has exactly its own length.
  for (const std::size_t len : {std::size_t{0}, std::size_t{8}, std::size_t{5000}, std::size_t{2000000}}) {
    Store s;
    s.disk->set_bytes(std::vector<std::uint8_t>(len, 0x11));
    s.reopen();
    EXPECT_EQ(s.disk->bytes().size(), kNewStoreLen) << len;
    EXPECT_EQ(s.stored_header().second, HeaderCheck{});
  }
}

TEST(PageManagerTest, WorksOnTheInMemoryBackend) {
  auto opened = PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{});
  ASSERT_TRUE(opened);
  auto& pm = **opened;
  ASSERT_TRUE(pm.mark_recovery_required());
  EXPECT_EQ(to_string(pm.header().region_tracker), "r0.256/0");
  {
    auto first = pm.allocate(kP, PagePriority::Low);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_string(first->page_number()), "r0.0/0");
    auto second = pm.allocate(3 * kP, PagePriority::Normal);
    ASSERT_TRUE(second);
    EXPECT_EQ(to_string(second->page_number()), "r0.1/2");
  }
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  pm.close();
  EXPECT_EQ(pm.cache().backend().debug(), "InMemoryBackend(RwLock { data: <1589248 bytes> })");
}

TEST(PageManagerDeathTest, DoubleFreeStops) {
  Store s;
  const PageNumber p = s.allocate();
  ASSERT_TRUE(s.pm->try_free_uncommitted(p));
  EXPECT_DEATH(s.pm->free(p), "double free");
}

}  // namespace
}  // namespace velk
