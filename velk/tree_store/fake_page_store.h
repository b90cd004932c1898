/*
 * Keeps each page as a shared immutable buffer in a map, where a null buffer marks a page that is
 * out for writing. Allocation and taking a page for writing both end in one lending step, whose
 * callback puts the bytes back when the WritablePage is dropped. Until then, reading, freeing or
 * lending that page again trips an assertion. A set of pages allocated since the last commit
 * decides which may be changed in place; committing empties it, and rolling back frees its
 * members.
 */
#pragma once
// An in-memory page store for the tree tests: exact page accounting, the page cache's lending rules, and
// failure injection for reads and allocations.

#include <map>
#include <set>
#include <vector>

#include "base/fatal.h"
#include "velk/tree_store/page_access.h"

namespace velk::tree_store {

class FakePageStore : public PageStore {
 public:
  explicit FakePageStore(uint32_t page_size = 4096) : page_size_(page_size) {}

  uint32_t page_size() const override { return page_size_; }

  base::Result<PageHandle, StorageError> get_page(PageNumber number, PageHint) override {
    // The counter gives the number of reads that still succeed: with 2, two pass and the third
    // fails. It then goes negative, so later reads succeed again until a test sets it anew.
    if (fail_reads_after_ && (*fail_reads_after_)-- == 0) return base::Err(io_error());
    auto it = pages_.find(number);
    BR_ASSERT(it != pages_.end(), "Read of a page that is not allocated.");
    BR_ASSERT(it->second != nullptr, "Read of a page that is out for writing.");
    ++reads_;
    return PageHandle(it->second, number);
  }

  base::Result<WritablePage, StorageError> writable_page(PageHandle&& page) override {
    PageHandle held = std::move(page);
    auto it = pages_.find(held.page_number());
    BR_ASSERT(it != pages_.end() && it->second != nullptr, "Page taken for writing is not available.");
    BR_ASSERT(uncommitted_.contains(held.page_number()), "self.mem.uncommitted(page_number)");
    // The two owners are the map entry and `held`. A third would be another read handle, whose
    // holder expects these bytes to stay as they are.
    BR_ASSERT(held.bytes().use_count() == 2, "A page was taken for writing while a read handle to it is alive.");
    std::vector<uint8_t> bytes(*it->second);
    // The null entry marks the page as lent, and lend's callback insists on finding it so.
    it->second.reset();
    return lend(held.page_number(), std::move(bytes));
  }

  base::Result<WritablePage, StorageError> allocate(uint64_t bytes, PagePriority) override {
    if (fail_allocs_after_ && (*fail_allocs_after_)-- == 0) return base::Err(io_error());
    // Rounds up to whole pages, then to a power of two. With 4096-byte pages, 9000 bytes need 3
    // pages, so the order becomes 2 and the buffer 16384 bytes. A request for 0 bytes still gets
    // one page.
    uint64_t pages = (bytes + page_size_ - 1) / page_size_;
    uint8_t order = 0;
    while ((uint64_t{1} << order) < pages) ++order;
    PageNumber number;
    auto& free = free_[order];
    if (!free.empty()) {
      // The lowest freed number of the same order is reused first, which keeps numbering
      // repeatable. Orders never split or merge; each has its own free set and index counter.
      number = *free.begin();
      free.erase(free.begin());
    } else {
      number = PageNumber{0, next_index_[order]++, order};
    }
    pages_[number] = nullptr;
    uncommitted_.insert(number);
    ++allocations_;
    return lend(number, std::vector<uint8_t>(uint64_t{page_size_} << order, 0));
  }

  bool uncommitted(PageNumber number) override { return uncommitted_.contains(number); }

  bool try_free_uncommitted(PageNumber number) override {
    if (!uncommitted_.contains(number)) return false;
    free(number);
    return true;
  }

  // Takes committed and uncommitted pages alike. Read handles share ownership of the buffer, so
  // one still held keeps its bytes after the map entry is gone.
  void free(PageNumber number) override {
    uncommitted_.erase(number);
    auto it = pages_.find(number);
    BR_ASSERT(it != pages_.end(), "Free of a page that is not allocated.");
    BR_ASSERT(it->second != nullptr, "Free of a page that is out for writing.");
    pages_.erase(it);
    free_[number.page_order].insert(number);
  }

  // The commit's part of the page store: nothing written so far may change in place any more.
  void commit() { uncommitted_.clear(); }
  // The abort's part: every page allocated since the last commit returns.
  void rollback() {
    // Walks a copy because free() erases from uncommitted_. Every WritablePage must be dropped
    // first, or free() asserts on the lent page.
    for (PageNumber n : std::set<PageNumber>(uncommitted_)) free(n);
  }

  std::set<PageNumber> allocated() const {
    std::set<PageNumber> out;
    for (const auto& [n, _] : pages_) out.insert(n);
    return out;
  }
  const std::set<PageNumber>& uncommitted_pages() const { return uncommitted_; }
  std::vector<uint8_t> bytes(PageNumber number) const { return *pages_.at(number); }
  // Installs a new buffer instead of changing the old one, so handles given out earlier keep
  // showing the former bytes. The uncommitted set is not consulted.
  void overwrite(PageNumber number, std::vector<uint8_t> bytes) {
    pages_.at(number) = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  bool lent(PageNumber number) const { return pages_.contains(number) && pages_.at(number) == nullptr; }

  std::optional<int> fail_reads_after_;
  std::optional<int> fail_allocs_after_;
  uint64_t reads_ = 0;
  uint64_t allocations_ = 0;

  static StorageError io_error() { return StorageError::io(IoError{IoErrorKind::Other, "injected failure"}); }

 private:
  WritablePage lend(PageNumber number, std::vector<uint8_t> bytes) {
    // The callback captures this store, so the store must outlive every WritablePage it lends.
    return WritablePage(number, std::move(bytes), [this](PageNumber n, std::vector<uint8_t>&& b) {
      auto it = pages_.find(n);
      BR_ASSERT(it != pages_.end() && it->second == nullptr, "A released page was not out for writing.");
      it->second = std::make_shared<const std::vector<uint8_t>>(std::move(b));
    });
  }

  uint32_t page_size_;
  std::map<PageNumber, std::shared_ptr<const std::vector<uint8_t>>> pages_;
  std::set<PageNumber> uncommitted_;
  std::map<uint8_t, std::set<PageNumber>> free_;
  std::map<uint8_t, uint32_t> next_index_;
};

}  // namespace velk::tree_store
