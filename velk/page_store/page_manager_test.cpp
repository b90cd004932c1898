#include "velk/page_store/page_manager.h"

#include <gtest/gtest.h>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/test_backend.h"

namespace velk {
namespace {

constexpr std::uint64_t kNewStoreLen = 1589248;

std::unique_ptr<PageManager> open_store(std::unique_ptr<StorageBackend> backend) {
  auto pm = PageManager::open(std::move(backend), PageStoreSettings{});
  EXPECT_TRUE(pm.has_value()) << (pm ? "" : debug(pm.error()));
  return std::move(pm).value();
}

struct Store {
  std::shared_ptr<TestBackend::Disk> disk = std::make_shared<TestBackend::Disk>();
  std::unique_ptr<PageManager> pm = open_store(std::make_unique<TestBackend>(disk));
};

BtreeRoot root(std::uint32_t index, std::uint64_t checksum) { return BtreeRoot{PageNumber(0, index, 0), Checksum{checksum, 0}}; }

TEST(PageManagerTest, NewStoreHasOneTrailingRegionAndTrackerInLastPage) {
  Store s;
  const DatabaseHeader h = s.pm->header();
  EXPECT_EQ(h.full_region_count, 0u);
  EXPECT_EQ(h.trailing_region_data_pages, 257u);
  EXPECT_EQ(h.region_header_pages, 130u);
  EXPECT_EQ(h.region_max_data_pages, 1048576u);
  EXPECT_EQ(h.region_tracker, PageNumber(0, 256, 0));
  EXPECT_EQ(to_string(h.region_tracker), "r0.256/0");
  EXPECT_EQ(s.disk->bytes().size(), kNewStoreLen);
  for (const CommitSlot& slot : h.slots) {
    EXPECT_EQ(slot.version, 1);
    EXPECT_EQ(slot.transaction_id.id, 0u);
    EXPECT_FALSE(slot.user_root || slot.system_root || slot.freed_root);
  }
  EXPECT_FALSE(s.pm->needs_recovery());
}

TEST(PageManagerTest, FirstAllocationAndWritesRoundTripThroughCommit) {
  Store s;
  ASSERT_TRUE(s.pm->mark_recovery_required());
  auto page = s.pm->allocate(100, PagePriority::Low);
  ASSERT_TRUE(page);
  const PageNumber number = page->page_number();
  EXPECT_EQ(to_string(number), "r0.0/0");
  EXPECT_EQ(page->memory().size(), 4096u);
  page->memory()[0] = 1;
  page->memory()[4095] = 0xAB;
  { WritablePage drop = std::move(*page); }
  EXPECT_TRUE(s.pm->uncommitted(number));
  ASSERT_TRUE(s.pm->commit(root(0, 7), std::nullopt, std::nullopt, TransactionId{2}, false, false));
  EXPECT_FALSE(s.pm->uncommitted(number));
  auto read = s.pm->get_page(number, PageHint::Clean);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->memory()[4095], 0xAB);
  EXPECT_EQ(s.disk->bytes()[s.pm->page_offset(number) + 4095], 0xAB);
  EXPECT_EQ(s.pm->latest_transaction_id().id, 2u);
  s.pm->close();
  const auto [header, check] = DatabaseHeader::from_bytes(s.disk->bytes());
  EXPECT_FALSE(header.recovery_required);
  EXPECT_EQ(header.primary().user_root, root(0, 7));
}

}  // namespace
}  // namespace velk
