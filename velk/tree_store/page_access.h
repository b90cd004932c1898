#pragma once
// The page-facing surface the B-tree code is written against: the page store's own types (page numbers,
// checksums, roots, errors, read handles) and the narrow set of page-manager operations a tree edit needs, behind
// an interface so that tests can run trees over an in-memory store with failures on demand.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "velk/page_store/page_manager.h"

namespace velk::tree_store {

// A page lent to the tree for writing: the page manager's WritablePage, or a test store's buffer. Dropping it hands
// the bytes back.
class WritablePage {
 public:
  using Release = std::function<void(PageNumber, std::vector<std::uint8_t>&&)>;

  WritablePage() = default;  // holds no page
  explicit WritablePage(velk::WritablePage page);
  WritablePage(PageNumber number, std::vector<std::uint8_t> bytes, Release release);
  WritablePage(WritablePage&& other) noexcept;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage();

  std::span<std::uint8_t> memory_mut();
  std::span<const std::uint8_t> memory() const;
  PageNumber number() const { return number_; }
  // The checksum of the page's bytes as they stay from now on (velk::WritablePage::note_checksum); a test store's
  // page keeps none.
  void note_checksum(Checksum checksum);

 private:
  struct Owned {
    std::vector<std::uint8_t> bytes;
    Release release;
  };
  void reset();

  PageNumber number_;
  std::variant<std::monostate, velk::WritablePage, Owned> page_;
};

// What a tree needs of the page manager.
class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::uint32_t page_size() const = 0;
  virtual base::Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint) = 0;
  // The bytes of a committed page where the store lends them (what get_page with PageHint::Clean would view), or
  // empty when it would not lend them: get_page then answers. For a descent that needs no handle per level.
  virtual std::span<const std::uint8_t> lend_committed(PageNumber /*page*/) { return {}; }
  // Those views for a descent that looks at several committed pages in a row, the store asked once; empty where the
  // store lends none this way (lend_committed answers then).
  virtual CommittedPages committed_pages() { return {}; }
  // Runs `use` on a page looked at once (not kept): a store may skip its caches and copies for it.
  virtual base::Result<void, StorageError> read_page_with(
      PageNumber page, PageHint hint, const std::function<void(std::span<const std::uint8_t>)>& use) {
    PageHandle handle = BR_TRY(get_page(page, hint));
    use(handle.memory());
    return {};
  }
  // Takes a page allocated since the last commit for writing. The caller's handle is consumed, so the tree never
  // keeps a read reference of its own to a page it changes.
  virtual base::Result<WritablePage, StorageError> writable_page(PageHandle&& page) = 0;
  virtual base::Result<WritablePage, StorageError> allocate(std::uint64_t bytes, PagePriority priority) = 0;
  // allocate() for a page builder that writes every one of the first `bytes` bytes itself: a store may leave those
  // as the block held them and zero only the rest (PageFill::Written).
  virtual base::Result<WritablePage, StorageError> allocate_written(std::uint64_t bytes, PagePriority priority) {
    return allocate(bytes, priority);
  }
  // The checksum noted for an uncommitted page's bytes (WritablePage::note_checksum), where the store kept it.
  virtual std::optional<Checksum> noted_checksum(PageNumber /*page*/) { return std::nullopt; }
  virtual bool uncommitted(PageNumber page) = 0;
  // uncommitted() of each of `pages`, into `out` (as long as `pages`): the commit's checksum pass asks it of every
  // child of a branch, and a store may answer them all at one look.
  virtual void uncommitted_each(std::span<const PageNumber> pages, std::span<bool> out) {
    for (std::size_t i = 0; i < pages.size(); ++i) out[i] = uncommitted(pages[i]);
  }
  // Frees the page and answers true when it was allocated since the last commit; else changes nothing.
  virtual bool try_free_uncommitted(PageNumber page) = 0;
  // Takes the page out of the set of pages allocated since the last commit, if it is there, and frees it.
  virtual void free(PageNumber page) = 0;
};

// The page manager as a tree's page store.
class PageManagerStore final : public PageStore {
 public:
  explicit PageManagerStore(std::shared_ptr<PageManager> pages) : pages_(std::move(pages)) {}
  std::uint32_t page_size() const override { return pages_->page_size(); }
  base::Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint) override;
  std::span<const std::uint8_t> lend_committed(PageNumber page) override { return pages_->lend_committed(page); }
  CommittedPages committed_pages() override { return pages_->committed_pages(); }
  base::Result<void, StorageError> read_page_with(
      PageNumber page, PageHint hint, const std::function<void(std::span<const std::uint8_t>)>& use) override {
    return pages_->read_page_with(page, hint, use);
  }
  base::Result<WritablePage, StorageError> writable_page(PageHandle&& page) override;
  base::Result<WritablePage, StorageError> allocate(std::uint64_t bytes, PagePriority priority) override;
  base::Result<WritablePage, StorageError> allocate_written(std::uint64_t bytes, PagePriority priority) override;
  std::optional<Checksum> noted_checksum(PageNumber page) override { return pages_->noted_checksum(page); }
  bool uncommitted(PageNumber page) override { return pages_->uncommitted(page); }
  void uncommitted_each(std::span<const PageNumber> pages, std::span<bool> out) override {
    pages_->uncommitted_each(pages, out);
  }
  bool try_free_uncommitted(PageNumber page) override { return pages_->try_free_uncommitted(page); }
  void free(PageNumber page) override;
  PageManager& manager() { return *pages_; }

 private:
  std::shared_ptr<PageManager> pages_;
};

}  // namespace velk::tree_store
