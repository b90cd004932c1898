/*
 * Opens or creates a paged store on a backend and manages it until it is closed: which blocks are
 * taken, how the store grows and shrinks, and how a new set of roots becomes the current state.
 * Block requests go to the allocators of the regions, through a tracker that suggests where to
 * look, while page bytes go through the page cache. The in-memory header and allocators change
 * together under the state lock, and a separate lock guards the set of blocks handed out since the
 * last commit. A failed commit or resize sets the needs-recovery flag, after which further durable
 * commits are refused. A store opened for recovery starts with empty allocators: the caller marks
 * the reachable pages, calls finish_repair and then commits.
 */
#include "velk/page_store/page_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {

// Shared answer for the checks of cache.sync_failed(): once a sync has failed, these paths stop
// before they write or read anything more.
StorageError sync_failure() { return StorageError::io(IoError::other()); }

// A page index counts blocks of the page's own order, not single pages. With 4096-byte pages,
// index 2 at order 3 starts 2 * 32768 = 65536 bytes into the region's data section.
std::uint64_t block_offset(const DatabaseLayout& layout, PageNumber page) {
  const std::uint64_t p = layout.full_region.page_size;
  return layout.region_base_address(page.region) + layout.full_region.data_section_offset() +
         std::uint64_t{page.page_index} * (p << page.page_order);
}

// Whether the block lies inside its region's data pages.
bool block_inside(const DatabaseLayout& layout, PageNumber page) {
  // The order is checked before it is used as a shift count, and the region before region_layout
  // is asked for it.
  if (page.page_order > MAX_PAGE_ORDER || page.region >= layout.num_regions()) return false;
  // One past the block's last page, in single pages: index 2 at order 3 ends at (2 + 1) << 3 = 24,
  // so the region needs at least 24 data pages. The index is widened first so that neither the
  // addition nor the shift is cut to 32 bits.
  const std::uint64_t end = (std::uint64_t{page.page_index} + 1) << page.page_order;
  return end <= layout.region_layout(page.region).num_pages;
}

// Puts the header into the cache's write buffer and nothing more: the page goes back to the buffer
// when it is dropped at the return, and the caller has to flush. With swap_primary the stored
// bytes name the other slot as primary while the header passed in stays as it is, so the caller
// flips its own copy.
base::Result<void, StorageError> write_header_to(CachedFile& cache, const DatabaseHeader& header, bool include_magic,
                                                 bool swap_primary) {
  if (cache.sync_failed()) return base::Err(sync_failure());
  WritablePage page = BR_TRY(cache.write(0, DB_HEADER_SIZE, true, PagePriority::Normal));
  const auto bytes = header.to_bytes(include_magic, swap_primary);
  std::copy(bytes.begin(), bytes.end(), page.memory().begin());
  return {};
}

// Lays out a new store on the cache's backend: header without magic, region headers, flush; then the magic, flush.
base::Result<void, StorageError> create_store(CachedFile& cache, std::uint32_t page_size) {
  // The steps depend on their order: the length is set first, then the tracker's block is taken
  // from region 0 so that the stored allocator state already counts it, then the headers are
  // written and flushed, and the magic comes last.
  const DatabaseLayout layout = new_store_layout(page_size);
  // Bytes beyond the new layout (a longer backend that held no store) would make the open take the store for one
  // that lost its tail and refuse it: the new store gets exactly its own length.
  if (BR_TRY(cache.backend_len()) != layout.len()) {
    cache.invalidate_all();
    BR_TRY(cache.resize(layout.len()));
  }
  AllocatorState state = AllocatorState::make(layout);
  // Rounded up to whole pages, then to the next power of two: 1 page gives order 0, 3 pages give
  // bit_width(2) = 2, and 5 pages give bit_width(4) = 3.
  const std::uint64_t tracker_pages = (state.tracker.to_bytes().size() + page_size - 1) / page_size;
  const auto order = static_cast<std::uint8_t>(std::bit_width(std::max<std::uint64_t>(tracker_pages, 1) - 1));
  const auto index = state.regions[0].alloc_order(order);
  BR_ASSERT(index.has_value(), "The region tracker page could not be taken from region 0.");
  state.regions[0].set_allocated(*index, order);

  DatabaseHeader header;
  header.page_size = page_size;
  header.region_header_pages = layout.full_region.header_pages;
  header.region_max_data_pages = layout.full_region.num_pages;
  header.full_region_count = layout.full_region_count;
  // Zero stands for a layout without a trailing region.
  header.trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  header.region_tracker = PageNumber(0, *index, order);
  BR_TRY(write_header_to(cache, header, false, false));
  BR_TRY(store_region_headers(cache, state, header.region_tracker, layout));
  BR_TRY(cache.flush(false));
  // The magic reaches the backend only after everything else: a half-created store is never taken for one.
  BR_TRY(write_header_to(cache, header, true, false));
  // Second flush, for the magic alone. If the magic went out with the first one, the backend could
  // hold it while the region headers were still missing.
  BR_TRY(cache.flush(false));
  return {};
}

}  // namespace

StorageError needs_recovery_error() {
  return StorageError::io(
      IoError{IoErrorKind::Other, std::string("The store needs recovery after a failed write; reopen it.")});
}

// With 4096-byte pages, 9000 bytes need 2 + 1 = 3 pages, and bit_width(2) = 2 gives a block of
// four. Exactly 8192 bytes need 2 pages and give order 1; 0 bytes count as one page and give order
// 0.
std::uint8_t order_for_size(std::uint64_t bytes, std::uint32_t page_size) {
  // Rounded up without adding first: a size near the top of the range must not wrap to a small order.
  const std::uint64_t pages = std::max<std::uint64_t>(bytes / page_size + (bytes % page_size != 0), 1);
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

// Serializes the tracker into its own block and each region's allocator into the header pages at
// the start of that region. The bytes stay in the write buffer until the caller flushes. The
// tracker's block must already be marked allocated in the state, or the stored allocators would
// offer it as free.
base::Result<void, StorageError> store_region_headers(CachedFile& cache, const AllocatorState& state,
                                                      PageNumber tracker_page, const DatabaseLayout& layout) {
  if (cache.sync_failed()) return base::Err(sync_failure());
  const std::uint64_t p = layout.full_region.page_size;
  {
    WritablePage page = BR_TRY(cache.write(block_offset(layout, tracker_page), p << tracker_page.page_order, false,
                                           PagePriority::Normal));
    const auto bytes = state.tracker.to_bytes();
    BR_ASSERT(bytes.size() <= page.memory().size(), "The region tracker outgrew its page.");
    std::copy(bytes.begin(), bytes.end(), page.memory().begin());
  }
  // Checked before the loop, which indexes the allocators by the layout's region count. A mismatch
  // means the header and the allocators were not resized together.
  if (state.regions.size() != layout.num_regions()) {
    base::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", state.regions.size(),
                            layout.num_regions()));
  }
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    if (cache.sync_failed()) return base::Err(sync_failure());
    // The header area has a full region's size in the trailing region too, which is why
    // full_region is used for each region here and in load_allocator_state.
    WritablePage page = BR_TRY(cache.write(layout.region_base_address(r), layout.full_region.data_section_offset(),
                                           false, PagePriority::Normal));
    const auto bytes = state.regions[r].to_bytes();
    auto memory = page.memory();
    BR_ASSERT(bytes.size() <= UINT32_MAX && REGION_HEADER_PREFIX + bytes.size() <= memory.size(),
              "The region allocator state outgrew its header pages.");
    // Byte 0 holds the version, the four bytes from offset 4 hold the length of the state, and the
    // state itself starts at REGION_HEADER_PREFIX. load_allocator_state reads the same places, so
    // both must change together.
    memory[0] = REGION_HEADER_VERSION;
    store_u32(memory, 4, static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), memory.begin() + REGION_HEADER_PREFIX);
  }
  return {};
}

// Counterpart of store_region_headers. When recovery is required the stored state is not even
// read: it may be older than the trees, so the caller starts from free regions and marks what the
// trees reach.
base::Result<AllocatorState, StorageError> load_allocator_state(const DatabaseHeader& header, CachedFile& cache) {
  const DatabaseLayout layout = header.layout();
  if (header.recovery_required) return AllocatorState::make(layout);
  const std::uint64_t p = header.page_size;
  const PageNumber tracker_page = header.region_tracker;
  // The tracker's page number comes from the stored header, so it is checked against the layout
  // before an offset or a read length is worked out from it.
  if (!block_inside(layout, tracker_page)) {
    return base::Err(StorageError::corrupted("Region tracker page " + to_string(tracker_page) + " out of range"));
  }
  if (cache.sync_failed()) return base::Err(sync_failure());
  const auto tracker_bytes = BR_TRY(cache.backend_read(block_offset(layout, tracker_page), p << tracker_page.page_order));
  AllocatorState state;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    if (cache.sync_failed()) return base::Err(sync_failure());
    const auto bytes = BR_TRY(cache.backend_read(layout.region_base_address(r), layout.full_region.data_section_offset()));
    const auto bad = [r](std::string_view what) {
      return StorageError::corrupted(fmt::format("Region {} header: {}", r, what));
    };
    if (bytes.size() < REGION_HEADER_PREFIX || bytes[0] != REGION_HEADER_VERSION) return base::Err(bad("version"));
    // Held in 64 bits, so adding the prefix below cannot wrap for a huge stored length and slip
    // past the bounds check.
    const std::uint64_t len = load_u32(bytes, 4);
    if (REGION_HEADER_PREFIX + len > bytes.size()) return base::Err(bad("length"));
    // Every region's allocator has the capacity of a full region, and its stored length depends only on that.
    if (len != BuddyAllocator::stored_len_for(layout.full_region.num_pages)) return base::Err(bad("length"));
    BuddyAllocator allocator = BR_TRY(
        BuddyAllocator::from_bytes(std::span<const std::uint8_t>(bytes).subspan(REGION_HEADER_PREFIX, len)));
    // The length is the number of pages the region has now, which is smaller for a trailing
    // region; the capacity is what it can grow to. Both must fit the layout, or the allocator
    // could hand out pages past the region's end.
    if (allocator.len() != layout.region_layout(r).num_pages ||
        allocator.capacity() < layout.full_region.num_pages) {
      return base::Err(bad("size differs from the layout"));
    }
    state.regions.push_back(std::move(allocator));
  }
  state.tracker = BR_TRY(RegionTracker::from_bytes(tracker_bytes));
  // A larger tracker is accepted, so it may name regions the store does not have;
  // allocate_in_regions checks for that.
  if (state.tracker.capacity() < layout.num_regions()) {
    return base::Err(StorageError::corrupted("Region tracker smaller than the region count"));
  }
  return state;
}

base::Result<std::unique_ptr<PageManager>, DatabaseError> PageManager::open(std::unique_ptr<StorageBackend> backend,
                                                                             const PageStoreSettings& settings) {
  const std::uint64_t page_size = settings.page_size;
  region_max_data_pages_for(page_size);  // page size in [2, 2^32)
  BR_ASSERT(page_size >= DB_HEADER_SIZE, "assertion failed: page_size >= DB_HEADER_SIZE");
  auto cache = std::make_unique<CachedFile>(std::move(backend), page_size, settings.read_cache_bytes,
                                            settings.write_buffer_bytes);
  // A backend that is shorter than the magic, or starts with other bytes, is laid out as a new
  // store, whatever it held before.
  bool create = true;
  if (BR_TRY(cache->backend_len()) >= STORE_MAGIC.size()) {
    const auto magic = BR_TRY(cache->backend_read(0, STORE_MAGIC.size()));
    create = !std::equal(magic.begin(), magic.end(), STORE_MAGIC.begin());
  }
  if (create) BR_TRY(create_store(*cache, static_cast<std::uint32_t>(page_size)));

  if (cache->sync_failed()) return base::Err(DatabaseError(sync_failure()));
  // A store just created is read back as well, so new and existing stores pass the same checks and
  // build their state in the same way.
  const auto header_bytes = BR_TRY(cache->backend_read(0, DB_HEADER_SIZE));
  auto [header, check] = DatabaseHeader::from_bytes(header_bytes);
  // Refused as a damaged store rather than stopped: the bytes come from outside.
  if (header.page_size != page_size) {
    return base::Err(DatabaseError(StorageError::corrupted(
        fmt::format("Store page size {} differs from the requested page size {}", header.page_size, page_size))));
  }
  BR_TRY(header.check_versions());
  // The region sizes must hold before header.layout() is used below: a zero or oversized region
  // would spoil the division and the length comparisons.
  if (header.region_max_data_pages == 0 || header.region_max_data_pages > region_max_data_pages_for(page_size) ||
      header.region_header_pages != region_header_pages_for(header.page_size, header.region_max_data_pages)) {
    return base::Err(DatabaseError(StorageError::corrupted("Store region geometry is invalid")));
  }
  const std::uint64_t file_len = BR_TRY(cache->backend_len());
  // Counted before the layout's length, which a huge region count would overflow.
  if (header.full_region_count > file_len / header.layout().full_region.len()) {
    return base::Err(DatabaseError(StorageError::corrupted("Store region count exceeds the file")));
  }
  // A file shorter than its layout has lost data and is refused outright. A longer one is let
  // through and goes into recovery, for example after a crash between a commit's header flush and
  // the cut of the file.
  if (file_len < header.layout().len()) {
    return base::Err(DatabaseError(StorageError::corrupted(
        fmt::format("Store file of {} bytes is shorter than its layout of {} bytes", file_len, header.layout().len()))));
  }
  // A damaged primary slot is never used as it is, even in a store that was closed cleanly: the open recovers
  // (and repairs) from the other slot.
  const bool recover = header.recovery_required || file_len != header.layout().len() || check.primary_slot_damaged;
  if (recover) {
    // The region counts are worked out again from the real file length, since the stored ones may
    // describe another length. Only the counts may change here; the page and region sizes stay as
    // stored.
    header.set_layout(DatabaseLayout::from_file_len(file_len, header.region_header_pages,
                                                    header.region_max_data_pages, header.page_size));
    header.primary_slot = header.choose_recovery_slot(check);
    // Set on storage before the repair writes anything, and kept until the repaired store closes cleanly.
    header.recovery_required = true;
    BR_ASSERT(!check.invalid_magic_number, "assertion failed: !repair_info.invalid_magic_number");
    // The header goes out with the chosen slot and the new layout, and is flushed before the
    // caller starts to repair.
    BR_TRY(write_header_to(*cache, header, true, false));
    BR_TRY(cache->flush(false));
  }
  // Without recovery the lengths are known to be equal. After recovery this catches a file length
  // that no layout of whole regions and pages produces exactly.
  if (file_len != header.layout().len()) {
    return base::Err(DatabaseError(StorageError::corrupted("Store file length does not match its layout")));
  }
  // On the recovery path the flag was set above, so this gives fresh allocators with every data
  // page free.
  AllocatorState state = BR_TRY(load_allocator_state(header, *cache));
  return std::unique_ptr<PageManager>(new PageManager(std::move(cache), std::move(header), std::move(state), recover));
}

// The sizes are read from state_.header because the header parameter has been moved from by then.
// This relies on state_ being declared before those members: initialization follows the order of
// declaration, not the order of this list.
PageManager::PageManager(std::unique_ptr<CachedFile> cache, DatabaseHeader header, AllocatorState allocators,
                         bool recover)
    : cache_(std::move(cache)),
      state_{std::move(header), std::move(allocators)},
      region_bytes_(state_.header.layout().full_region.len()),
      region_header_bytes_(state_.header.layout().full_region.data_section_offset()),
      page_size_(state_.header.page_size),
      region_pages_(state_.header.layout().full_region.num_pages),
      layout_len_(state_.header.layout().len()),
      needs_recovery_(recover) {
  recount_in_use();
}

PageManager::~PageManager() = default;

// Takes a block from the regions, growing the store once if none has room, and gives it out as a
// writable page. The state lock is held to the end, so the search, the growth and the second
// search see the same allocators.
base::Result<WritablePage, StorageError> PageManager::allocate(std::uint64_t bytes, PagePriority priority,
                                                              PageFill fill) {
  const std::uint8_t order = order_for_size(bytes, page_size_);
  // No region holds more than 2^20 pages, nor more than its data pages (fewer with pages above 4096 bytes): refuse
  // the request instead of searching past the bitmaps or growing the store for a block no region can hold.
  const std::uint64_t region_data_pages = (region_bytes_ - region_header_bytes_) / page_size_;
  // With 4096-byte pages, a region of 1000 data pages refuses order 10, since 1024 pages exceed
  // it, and accepts order 9 with its 512.
  if (order > MAX_PAGE_ORDER || (std::uint64_t{1} << order) > region_data_pages) {
    return base::Err(StorageError::value_too_large(bytes));
  }
  std::lock_guard state_guard(state_lock_);
  auto page = allocate_in_regions(order);
  if (!page) {
    BR_TRY(grow(order));
    page = allocate_in_regions(order);
    BR_ASSERT(page.has_value(), "Growing the store yielded no free block of the requested order.");
  }
  {
    std::lock_guard guard(uncommitted_lock_);
    // Recorded before the cache is asked for the page: if write_new fails, the caller never learns
    // the number, but rollback_uncommitted still finds the block and gives it back.
    uncommitted_pages_.insert(*page);
  }
  const std::uint64_t written = fill == PageFill::Written ? bytes : 0;
  WritablePage writable = BR_TRY(cache_->write_new(page_offset(*page), page_len(*page), priority, written));
  writable.page_number_ = *page;
  return writable;
}

// The tracker is only a hint and may name a region that has no block of this order, or one the
// store does not have. Such an entry is marked full from this order upward and the search goes on,
// so each failed round removes a candidate and the loop ends.
std::optional<PageNumber> PageManager::allocate_in_regions(std::uint8_t order) {
  auto& allocators = state_.allocators;
  while (const auto region = allocators.tracker.find_region(order)) {
    if (*region < allocators.regions.size()) {
      BuddyAllocator& allocator = allocators.regions[*region];
      if (const auto index = allocator.alloc_order(order)) {
        allocator.set_allocated(*index, order);
        // Counted in pages, not blocks: a block of order 3 adds 8. free_locked takes the same
        // amount off again.
        allocated_pages_ += std::uint64_t{1} << order;
        publish_in_use();
        return PageNumber(*region, *index, order);
      }
    }
    allocators.tracker.mark_full_from(*region, order);
  }
  return std::nullopt;
}

// Enlarges the store so that a block of the given order fits. Allocators, header and layout_len_
// change only after the backend has been resized, so a failed resize leaves them describing the
// old length.
base::Result<void, StorageError> PageManager::grow(std::uint8_t order) {
  DatabaseHeader& header = state_.header;
  const DatabaseLayout layout = header.layout();
  const std::uint64_t p = page_size_;
  const std::uint64_t m = header.region_max_data_pages;
  const std::uint64_t f = header.full_region_count;
  const std::uint64_t t = header.trailing_region_data_pages;
  // The sizing below uses twice the request because blocks start at multiples of their own size: a
  // free run of 8 pages may hold no aligned block of 8, while a run of 16 always does.
  const std::uint64_t request = p << order;
  std::uint64_t desired;
  if (f > 0) {
    // With full regions present, the trailing one is filled up, and one more is added if the space
    // it gains is too small. For m = 1000, t = 900 and f = 1, an order-6 request needs 128 pages
    // but only 100 are gained, so the target is 3 regions; an order-5 request needs 64 and the
    // target is 2.
    desired = (t > 0 && 2 * request >= p * (m - t)) ? (f + 2) * m * p : (f + 1) * m * p;
  } else {
    // A store with no full region yet at least doubles. With t = 100, an order-3 request gives
    // max(200, 116) = 200 pages, while order 7 gives max(200, 356) = 356.
    desired = std::max(2 * t * p, t * p + 2 * request);
  }
  const DatabaseLayout new_layout = DatabaseLayout::calculate(desired, header.region_max_data_pages, page_size_);
  BR_ASSERT(new_layout.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");
  cache_->invalidate_all();
  if (auto resized = cache_->resize(new_layout.len()); !resized) {
    set_needs_recovery(true);
    return resized;
  }
  state_.allocators.resize_to(new_layout);
  header.set_layout(new_layout);
  // Published last: page_inside reads this without a lock, so it must not accept pages of the new
  // space before the backend holds them.
  layout_len_.store(new_layout.len(), std::memory_order_release);
  return {};
}

namespace {

StorageError outside_the_store(PageNumber page) {
  return StorageError::corrupted("Page " + to_string(page) + " lies outside the store");
}

}  // namespace

base::Result<PageHandle, StorageError> PageManager::get_page(PageNumber page, PageHint hint) {
  // Page numbers come from stored bytes (roots, branches' children): one that names no block of the store must not
  // be read as whatever bytes its offset falls on.
  if (!page_inside(page)) return base::Err(outside_the_store(page));
  // A committed page is read where the backend holds it, when it lends its bytes: no cache walk, no copy. Only
  // pages allocated since the last commit are ever written or buffered, and a committed page is freed for reuse
  // only once no reader can reach it.
  // A cache that refuses reads lends nothing either: the read below reports its error.
  if (hint == PageHint::Clean || !uncommitted(page)) {
    // An empty view is not an error: it means the backend does not lend this block, and the read
    // through the cache below takes over.
    if (const auto lent = lend_block(page); !lent.empty()) return PageHandle::lent(lent, page);
  }
  return cache_->read_page(page_offset(page), page_len(page), hint == PageHint::Clean, page);
}

// Goes through the cache's read_with in each case and does not try the lent view first as get_page
// does. The span is meant for use during the call.
base::Result<void, StorageError> PageManager::read_page_with(
    PageNumber page, PageHint hint, const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (!page_inside(page)) return base::Err(outside_the_store(page));
  return cache_->read_with(page_offset(page), page_len(page), hint == PageHint::Clean, use);
}

base::Result<WritablePage, StorageError> PageManager::writable_page(PageNumber page) {
  // Committed pages belong to trees that readers may be using and that a crash falls back to, so a
  // change to one has to go to a newly allocated block.
  BR_ASSERT(uncommitted(page), "Only a page allocated since the last commit can be written.");
  WritablePage writable = BR_TRY(cache_->write(page_offset(page), page_len(page), false, std::nullopt));
  writable.page_number_ = page;
  return writable;
}

bool PageManager::uncommitted(PageNumber page) const {
  std::lock_guard guard(uncommitted_lock_);
  return uncommitted_pages_.contains(page);
}

void PageManager::uncommitted_each(std::span<const PageNumber> pages, std::span<bool> out) const {
  BR_ASSERT(out.size() == pages.size(), "uncommitted_each needs one answer per page.");
  // One lock for the whole list, so the answers all describe the same moment and no commit or
  // rollback falls between them.
  std::lock_guard guard(uncommitted_lock_);
  for (std::size_t i = 0; i < pages.size(); ++i) out[i] = uncommitted_pages_.contains(pages[i]);
}

// The erase is both the test and the claim: when two callers try the same page, only one sees it
// removed and goes on to free it.
bool PageManager::try_free_uncommitted(PageNumber page) {
  {
    std::lock_guard guard(uncommitted_lock_);
    if (uncommitted_pages_.erase(page) == 0) return false;
  }
  // Called after the uncommitted lock is released. free takes the state lock, which must come
  // first, so holding both here would reverse the lock order and could deadlock with
  // rollback_uncommitted.
  free(page);
  return true;
}

// Leaves the uncommitted set alone. A block that may still be in it has to go through
// try_free_uncommitted, or a later rollback would free it a second time.
void PageManager::free(PageNumber page) {
  std::lock_guard guard(state_lock_);
  free_locked(page);
}

// Gives the block back to its region, updates the counts and tells the tracker, without which a
// region marked full at this order would stay passed over by allocate_in_regions.
void PageManager::free_locked(PageNumber page, bool rollback) {
  auto& allocators = state_.allocators;
  BR_ASSERT(page.region < allocators.regions.size(), "assertion failed: region < regions.len()");
  allocators.regions[page.region].free(page.page_index, page.page_order);
  allocated_pages_ -= std::uint64_t{1} << page.page_order;
  publish_in_use();
  allocators.tracker.mark_free_up_to(page.region, page.page_order);
  // The block's bytes must never reach the backend once it is free.
  cache_->invalidate(page_offset(page), page_len(page));
  cache_->drop_buffered_write(page_offset(page), rollback);
}

void PageManager::rollback_uncommitted() {
  std::lock_guard state_guard(state_lock_);
  std::lock_guard guard(uncommitted_lock_);
  // free_locked does not touch the set, so walking it here is sound; the set is emptied once all
  // its blocks have been returned.
  for (const PageNumber& page : uncommitted_pages_) free_locked(page, true);
  uncommitted_pages_.clear();
}

// Runs the callback under the state lock, so next must not call methods of this manager that take
// that lock. On an error the pages marked so far stay marked; the caller has to reset the
// allocators before it tries again.
base::Result<void, StorageError> PageManager::mark_tree_allocated(
    const std::function<std::optional<base::Result<PageNumber, StorageError>>()>& next, bool allow_duplicates) {
  std::lock_guard guard(state_lock_);
  // Counted once at the end, however the walk ends: a repair records every page of the store here.
  struct Recount {
    PageManager& manager;
    // Declared after the lock guard and therefore destroyed before it, so the recount still runs
    // under the state lock, on the error returns too.
    ~Recount() { manager.recount_in_use(); }
  } recount{*this};
  while (auto item = next()) {
    const PageNumber page = BR_TRY(std::move(*item));
    if (page.region >= state_.allocators.regions.size()) {
      return base::Err(outside_the_store(page));
    }
    BuddyAllocator& allocator = state_.allocators.regions[page.region];
    // Matches only a page recorded at the same order. A page that overlaps a recorded block at
    // another order falls through to the check below and is refused.
    if (allow_duplicates && allocator.is_allocated(page.page_index, page.page_order)) continue;
    if (!allocator.is_available(page.page_index, page.page_order)) {
      return base::Err(StorageError::corrupted("Page " + to_string(page) + " is reached twice or lies outside its region"));
    }
    // The tracker is not updated: it may go on naming a region that is now full, and
    // allocate_in_regions corrects that when it comes to it.
    allocator.mark_allocated(page.page_index, page.page_order);
  }
  return {};
}

base::Result<void, StorageError> PageManager::mark_tree_allocated(std::span<const PageNumber> pages,
                                                                  bool allow_duplicates) {
  std::size_t i = 0;
  return mark_tree_allocated(
      [&]() -> std::optional<base::Result<PageNumber, StorageError>> {
        if (i == pages.size()) return std::nullopt;
        return base::Result<PageNumber, StorageError>(pages[i++]);
      },
      allow_duplicates);
}

// Cuts free pages off the end of the last region, in memory only. The backend keeps its length
// until commit has flushed a header with the shorter layout. Returns false and changes nothing
// when shrunk_layout finds nothing to give back.
bool PageManager::shrink() {
  DatabaseHeader& header = state_.header;
  const DatabaseLayout layout = header.layout();
  const BuddyAllocator& last = state_.allocators.regions[layout.num_regions() - 1];
  // Read before resize_to, which may remove the very region that last refers to.
  const auto new_layout = shrunk_layout(layout, last.len(), last.trailing_free_pages());
  if (!new_layout) return false;
  state_.allocators.resize_to(*new_layout);
  BR_ASSERT(new_layout->len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
  header.set_layout(*new_layout);
  layout_len_.store(new_layout->len(), std::memory_order_release);
  publish_in_use();  // a region given back takes its header pages
  return true;
}

// Works on a copy of the header: the new roots go into its secondary slot, the copy is written and
// flushed, and only then does it replace the in-memory header. Until that point latest_slot keeps
// returning the previous state.
base::Result<void, StorageError> PageManager::commit(const std::optional<BtreeRoot>& user_root,
                                                     const std::optional<BtreeRoot>& system_root,
                                                     const std::optional<BtreeRoot>& freed_root,
                                                     TransactionId transaction_id, bool eventual, bool two_phase) {
  // After a failed commit only a reopen (which repairs) may make the store usable again; the caller decides what
  // to do with the refusal.
  if (needs_recovery()) return base::Err(needs_recovery_error());
  DatabaseHeader copy;
  bool shrunk = false;
  {
    std::lock_guard guard(state_lock_);
    shrunk = shrink();
    // Copied after the shrink, so the header that is written already carries the shorter layout.
    // The state lock is not held during the writes and flushes that follow.
    copy = state_.header;
  }
  CommitSlot& slot = copy.secondary();
  const TransactionId old_id = slot.transaction_id;
  slot.transaction_id = transaction_id;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;

  const auto write = [&]() -> base::Result<void, StorageError> {
    BR_TRY(write_header(copy, false));
    // With two_phase the new slot is flushed before any header names it as primary, so the switch
    // cannot reach storage ahead of the roots it points to. Otherwise one flush covers both.
    if (two_phase) BR_TRY(cache_->flush(eventual));
    BR_TRY(write_header(copy, true));
    BR_TRY(cache_->flush(eventual));
    // The header was just stored with the bit swapped; this brings the copy in line, turning slot
    // 0 into 1 or back.
    copy.primary_slot ^= 1;
    if (shrunk) {
      cache_->invalidate_all();
      // The backend is cut only after the shorter layout has been flushed. In the other order a
      // crash could leave a file shorter than its stored layout, which open refuses as corrupted.
      BR_TRY(cache_->resize(copy.layout().len()));
    }
    return {};
  };
  if (auto written = write(); !written) {
    set_needs_recovery(true);
    return written;
  }
  {
    std::lock_guard guard(uncommitted_lock_);
    // Emptied only after success. From here on these blocks belong to committed trees:
    // writable_page refuses them and a rollback no longer returns them.
    uncommitted_pages_.clear();
  }
  std::lock_guard guard(state_lock_);
  // The state lock was released during the writes, so this checks that no other commit used the
  // slot meanwhile; its roots would be lost when the copy replaces the header below.
  BR_ASSERT(state_.header.secondary().transaction_id == old_id,
            "The secondary commit slot changed while a commit was writing it.");
  state_.header = std::move(copy);
  secondary_is_latest_ = false;
  return {};
}

base::Result<void, StorageError> PageManager::non_durable_commit(const std::optional<BtreeRoot>& user_root,
                                                                 const std::optional<BtreeRoot>& system_root,
                                                                 const std::optional<BtreeRoot>& freed_root,
                                                                 TransactionId transaction_id) {
  BR_ASSERT(!needs_recovery(), "A non-durable commit was attempted on a store that needs recovery.");
  {
    std::lock_guard guard(uncommitted_lock_);
    uncommitted_pages_.clear();
  }
  BR_TRY(cache_->write_back());
  std::lock_guard guard(state_lock_);
  // The primary bit is not flipped, so the last durable state stays in the primary slot. Several
  // of these commits in a row overwrite the same secondary slot, and the latest one wins.
  CommitSlot& slot = state_.header.secondary();
  slot.transaction_id = transaction_id;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  secondary_is_latest_ = true;
  return {};
}

base::Result<void, StorageError> PageManager::write_header(const DatabaseHeader& header, bool swap_primary) {
  return write_header_to(*cache_, header, true, swap_primary);
}

// To be called before the store is changed. The flag also stays set in the in-memory header, so
// the header copies that commit writes carry it until close clears it.
base::Result<void, StorageError> PageManager::mark_recovery_required() {
  std::lock_guard guard(state_lock_);
  // A repaired store kept its flag set through the repair: it is marked open already.
  if (state_.header.recovery_required) return {};
  state_.header.recovery_required = true;
  BR_TRY(write_header(state_.header, false));
  return cache_->flush(false);
}

base::Result<void, StorageError> PageManager::store_region_headers() {
  // The qualifier is needed: inside the class the plain name would find this member, not the free
  // function that takes the cache.
  return velk::store_region_headers(*cache_, state_.allocators, state_.header.region_tracker, state_.header.layout());
}

void PageManager::close() {
  if (closed_) return;
  closed_ = true;
  bool pending = false;
  {
    std::lock_guard guard(state_lock_);
    pending = secondary_is_latest_;
  }
  if (pending && !needs_recovery()) {
    // Commits the latest roots and id again, this time with a full two-phase sync. The result can
    // be dropped because a failure sets needs_recovery, which keeps the recovery flag from being
    // cleared below.
    const CommitSlot latest = latest_slot();
    (void)commit(latest.user_root, latest.system_root, latest.freed_root, latest.transaction_id, false, true);
  }
  std::unique_lock guard(state_lock_);
  const std::size_t tracker_len = state_.allocators.tracker.to_bytes().size();
  // The tracker may have grown with the region count since its block was chosen. The lock is
  // released around allocate, which takes the same non-recursive mutex.
  if (tracker_len > page_len(state_.header.region_tracker)) {
    guard.unlock();
    auto page = allocate(tracker_len, PagePriority::Normal);
    if (!page) return;
    const PageNumber tracker_page = page->page_number();
    { WritablePage released = std::move(*page); }  // back to the write buffer; store_region_headers fills it
    guard.lock();
    state_.header.region_tracker = tracker_page;
  }
  if (!store_region_headers()) return;
  // The allocator state has to be flushed before the flag is cleared: a header without the flag
  // makes the next open trust that state instead of rebuilding it.
  if (!cache_->flush(false)) return;
  if (!needs_recovery()) {
    state_.header.recovery_required = false;
    if (write_header(state_.header, false)) (void)cache_->flush(false);
  }
}

// Flips between slots 0 and 1, so a second call returns to the first one. The read cache is
// emptied so that pages read while following the other slot's trees are not reused.
void PageManager::use_other_slot() {
  {
    std::lock_guard guard(state_lock_);
    state_.header.primary_slot ^= 1;
  }
  cache_->invalidate_all();
}

void PageManager::reset_allocators() {
  std::lock_guard guard(state_lock_);
  BR_ASSERT(state_.header.region_max_data_pages > 0, "assertion failed: num_pages > 0");
  state_.allocators = AllocatorState::make(state_.header.layout());
  // With nothing allocated, the published size falls to the header page plus the region headers
  // until pages are marked again.
  recount_in_use();
}

// Call it after every reachable page has been marked, as allocate could otherwise hand out a block
// that a tree still uses. The tracker's new block counts as uncommitted, so a commit must follow:
// a rollback before it would free the block.
base::Result<void, StorageError> PageManager::finish_repair() {
  std::size_t tracker_len = 0;
  {
    std::lock_guard guard(state_lock_);
    tracker_len = state_.allocators.tracker.to_bytes().size();
  }
  PageNumber tracker_page;
  {
    // The inner scope drops the writable page before store_region_headers writes to the same
    // block. Allocating first also means the stored region state already shows this block as
    // taken.
    WritablePage page = BR_TRY(allocate(tracker_len, PagePriority::Normal));
    tracker_page = page.page_number();
  }
  std::lock_guard guard(state_lock_);
  state_.header.region_tracker = tracker_page;
  // The rebuilt state reaches storage on its own; the header that names its tracker page goes out with the repair's
  // commit. The recovery flag stays set on storage throughout: until that commit is durable a crash must repair
  // again, and from then on the store is open (flagged) anyway. Clearing the flag here would let a crash between
  // this flush and the commit (which may shrink the store) leave a store whose header trusts an allocator state
  // that no longer fits it.
  BR_ASSERT(state_.header.recovery_required, "A repair ran on a store whose recovery flag was not set.");
  BR_TRY(store_region_headers());
  BR_TRY(cache_->flush(false));
  set_needs_recovery(false);
  return {};
}

CommitSlot PageManager::latest_slot() const {
  std::lock_guard guard(state_lock_);
  // Returned by value, so the caller's roots stay the same when a later commit rewrites the slot.
  return secondary_is_latest_ ? state_.header.secondary() : state_.header.primary();
}

DatabaseHeader PageManager::header() const {
  std::lock_guard guard(state_lock_);
  return state_.header;
}

std::vector<PageNumber> PageManager::free_blocks() const {
  std::lock_guard guard(state_lock_);
  std::vector<PageNumber> out;
  for (std::uint32_t r = 0; r < state_.allocators.regions.size(); ++r) {
    for (const auto& [index, order] : state_.allocators.regions[r].free_blocks()) out.emplace_back(r, index, order);
  }
  return out;
}

// The function runs under the state lock and must not call back into methods that take it. The
// page count is summed anew afterwards because the function may have changed any allocator.
void PageManager::with_allocator_state(const std::function<void(AllocatorState&)>& fn) {
  std::lock_guard guard(state_lock_);
  fn(state_.allocators);
  recount_in_use();
}

void PageManager::publish_in_use() {
  const std::uint64_t regions = state_.allocators.regions.size();
  // Worked out in full from the current counts each time. With 4096-byte pages, 2 regions of 8192
  // header bytes and 100 allocated pages, it is 4096 + 16384 + 409600 = 430080 bytes.
  bytes_in_use_.store(page_size_ + regions * region_header_bytes_ + allocated_pages_ * page_size_,
                      std::memory_order_release);
}

// Needed wherever allocators are replaced or changed without going through allocate_in_regions and
// free_locked, which keep the count up to date themselves.
void PageManager::recount_in_use() {
  allocated_pages_ = 0;
  for (const BuddyAllocator& region : state_.allocators.regions) allocated_pages_ += region.allocated_pages();
  publish_in_use();
}

}  // namespace velk
