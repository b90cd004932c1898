/*
 * Implements the movable write lease on a page and the adapter that lets a tree work on the page
 * manager. A lease holds nothing, a page manager's page, or an owned buffer with a release
 * callback, and its accessors pick the form at run time. Destruction and move assignment both end
 * a lease through the same reset, so a buffer is handed back exactly once.
 */
#include "velk/tree_store/page_access.h"

namespace velk::tree_store {

// number_ is declared before page_, so the number is read before the page is moved away.
WritablePage::WritablePage(velk::WritablePage page) : number_(page.page_number()), page_(std::move(page)) {}

WritablePage::WritablePage(PageNumber number, std::vector<std::uint8_t> bytes, Release release)
    : number_(number), page_(Owned{std::move(bytes), std::move(release)}) {}

WritablePage::WritablePage(WritablePage&& other) noexcept : number_(other.number_), page_(std::move(other.page_)) {
  // A moved-from variant keeps its alternative, and a moved-from std::function has an unspecified
  // state. Emptying the source ensures that its destructor releases nothing.
  other.page_.emplace<std::monostate>();
}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    // The page held so far goes back before the new one is taken over. The self-assignment check
    // keeps a page from releasing itself here.
    reset();
    number_ = other.number_;
    page_ = std::move(other.page_);
    other.page_.emplace<std::monostate>();
  }
  return *this;
}

WritablePage::~WritablePage() { reset(); }

void WritablePage::reset() {
  if (auto* owned = std::get_if<Owned>(&page_); owned != nullptr && owned->release) {
    // The callback is taken out before it runs, so this lease cannot call it twice.
    auto release = std::exchange(owned->release, nullptr);
    release(number_, std::move(owned->bytes));
  }
  page_.emplace<std::monostate>();
}

std::span<std::uint8_t> WritablePage::memory_mut() {
  if (auto* page = std::get_if<velk::WritablePage>(&page_)) return page->memory();
  if (auto* owned = std::get_if<Owned>(&page_)) return owned->bytes;
  return {};
}

void WritablePage::note_checksum(Checksum checksum) {
  if (auto* page = std::get_if<velk::WritablePage>(&page_)) page->note_checksum(checksum);
}

std::span<const std::uint8_t> WritablePage::memory() const {
  if (auto* page = std::get_if<velk::WritablePage>(&page_)) return page->memory();
  if (auto* owned = std::get_if<Owned>(&page_)) return owned->bytes;
  return {};
}

base::Result<PageHandle, StorageError> PageManagerStore::get_page(PageNumber page, PageHint hint) {
  return pages_->get_page(page, hint);
}

base::Result<WritablePage, StorageError> PageManagerStore::writable_page(PageHandle&& page) {
  // The number is copied first, since the next line gives the handle up. Binding to && moves
  // nothing by itself; the inner scope destroys the handle before the manager is asked for write
  // access.
  const PageNumber number = page.page_number();
  { PageHandle released = std::move(page); }
  return WritablePage(BR_TRY(pages_->writable_page(number)));
}

base::Result<WritablePage, StorageError> PageManagerStore::allocate(std::uint64_t bytes, PagePriority priority) {
  return WritablePage(BR_TRY(pages_->allocate(bytes, priority)));
}

base::Result<WritablePage, StorageError> PageManagerStore::allocate_written(std::uint64_t bytes,
                                                                            PagePriority priority) {
  return WritablePage(BR_TRY(pages_->allocate(bytes, priority, PageFill::Written)));
}

void PageManagerStore::free(PageNumber page) {
  if (!pages_->try_free_uncommitted(page)) pages_->free(page);
}

}  // namespace velk::tree_store
