// Random inserts and deletes against std::map over the real page manager, across commits and rollbacks: after
// every transaction the tree's contents, ranges and page walk match the model, every page is accounted for exactly
// once (reachable, recorded as freed, or free in the allocator), and after finalisation every checksum verifies.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/test_backend.h"
#include "velk/tree_store/btree_iters.h"
#include "velk/tree_store/btree_mutator.h"

namespace velk::tree_store {
namespace {

using Blob = std::vector<uint8_t>;

uint64_t used_length(Bytes page, const TreeTypes& types) {
  if (page[0] == LEAF) return LeafReader(page, types.key_width, types.value_width).total_length();
  return BranchReader(page, types.key_width).total_length();
}

// The commit's finalisation of one tree: every page written since the last commit gets its real checksum in its
// parent (children first), and the root's checksum comes back.
Checksum finalize(PageStore& pages, PageNumber page, Checksum stored, const TreeTypes& types) {
  if (stored != PENDING_CHECKSUM) return stored;
  std::vector<std::pair<PageNumber, Checksum>> children;
  {
    PageHandle handle = pages.get_page(page, PageHint::None).value();
    if (handle.memory()[0] == BRANCH) {
      BranchReader branch(handle.memory(), types.key_width);
      for (uint64_t c = 0; c <= branch.num_keys(); ++c) {
        children.emplace_back(branch.child_page_number(c), branch.child_checksum(c));
      }
    }
  }
  if (!children.empty()) {
    for (auto& [child, checksum] : children) checksum = finalize(pages, child, checksum, types);
    WritablePage writable = pages.writable_page(pages.get_page(page, PageHint::None).value()).value();
    BranchEditor editor(writable.memory_mut());
    for (uint64_t c = 0; c < children.size(); ++c) editor.set_child(c, children[c].first, children[c].second);
  }
  PageHandle handle = pages.get_page(page, PageHint::None).value();
  return xxh3_checksum(handle.memory().first(used_length(handle.memory(), types)));
}

void verify_checksums(PageStore& pages, PageNumber page, Checksum expected, const TreeTypes& types) {
  PageHandle handle = pages.get_page(page, PageHint::None).value();
  ASSERT_EQ(xxh3_checksum(handle.memory().first(used_length(handle.memory(), types))), expected) << to_string(page);
  if (handle.memory()[0] != BRANCH) return;
  BranchReader branch(handle.memory(), types.key_width);
  for (uint64_t c = 0; c <= branch.num_keys(); ++c) {
    verify_checksums(pages, branch.child_page_number(c), branch.child_checksum(c), types);
  }
}

const char* shape_name(size_t index) {
  static const char* names[] = {"VariableKeysAndValues", "FixedKeys", "FixedKeysAndValues"};
  return names[index];
}

class ModelTest : public ::testing::TestWithParam<std::tuple<TreeTypes, bool>> {
 protected:
  ModelTest() { EXPECT_TRUE(manager->mark_recovery_required()); }
  ~ModelTest() override { manager->close(); }

  Blob random_key() {
    const TreeTypes& t = types();
    // A small key space makes replacements and deletes of present keys common.
    uint64_t k = rng() % (t.key_width ? 2500 : 900);
    if (t.key_width) {
      Blob key(*t.key_width, 0);
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>((k * 2654435761u) >> (i % 4 * 8));
      key[0] = static_cast<uint8_t>(k >> 8);
      key[1] = static_cast<uint8_t>(k);
      return key;
    }
    std::string s = "table-" + std::to_string(k) + std::string(k % 37, 'x');
    return {s.begin(), s.end()};
  }
  Blob random_value() {
    const TreeTypes& t = types();
    size_t len;
    if (t.value_width) {
      len = *t.value_width;
    } else {
      uint64_t r = rng() % 100;
      len = r < 70 ? rng() % 200 : r < 96 ? 200 + rng() % 1800 : 3000 + rng() % 7000;
    }
    Blob value(len);
    for (auto& x : value) x = static_cast<uint8_t>(rng());
    return value;
  }
  uint64_t height() {
    uint64_t levels = 0;
    for (auto page = root_page(); page; ++levels) {
      PageHandle handle = store->get_page(*page, PageHint::None).value();
      if (handle.memory()[0] == LEAF) return levels + 1;
      page = BranchReader(handle.memory(), types().key_width).child_page_number(0);
    }
    return levels;
  }
  std::optional<PageNumber> root_page() const {
    auto root = tree.root();
    return root ? std::optional(root->root) : std::nullopt;
  }

  // Reachable pages, the freed-page list, the allocator's free blocks and the tracker page cover every data page of
  // every region exactly once.
  void check_accounting() {
    const DatabaseLayout layout = manager->layout();
    std::vector<std::vector<int>> cover(layout.num_regions());
    for (uint32_t r = 0; r < layout.num_regions(); ++r) cover[r].assign(layout.region_layout(r).num_pages, 0);
    auto add = [&](PageNumber p) {
      ASSERT_LT(p.region, cover.size());
      for (uint64_t k = 0; k < p.page_count(); ++k) {
        uint64_t page = (uint64_t{p.page_index} << p.page_order) + k;
        ASSERT_LT(page, cover[p.region].size()) << to_string(p);
        ++cover[p.region][page];
      }
    };
    uint64_t walked = 0;
    if (auto root = root_page()) {
      TreePageWalk walk = TreePageWalk::create(*root, types(), store).value();
      while (auto page = walk.next().value()) {
        add(*page);
        ++walked;
      }
    }
    for (PageNumber p : freed->pages) add(p);
    for (PageNumber p : manager->free_blocks()) add(p);
    add(manager->header().region_tracker);
    for (uint32_t r = 0; r < cover.size(); ++r) {
      for (uint64_t page = 0; page < cover[r].size(); ++page) {
        ASSERT_EQ(cover[r][page], 1) << "region " << r << " page " << page << " after " << walked << " tree pages";
      }
    }
  }

  void check_contents(const std::map<Blob, Blob>& model) {
    const TreeTypes& t = types();
    auto drain = [&](TreeRange range) {
      std::vector<std::pair<Blob, Blob>> out;
      while (auto e = range.next_pair().value()) {
        out.emplace_back(Blob(e->first.value().begin(), e->first.value().end()),
                         Blob(e->second.value().begin(), e->second.value().end()));
      }
      return out;
    };
    std::vector<std::pair<Blob, Blob>> all(model.begin(), model.end());
    ASSERT_EQ(drain(TreeRange::all(root_page(), t, store).value()), all);
    for (int i = 0; i < 4; ++i) {
      Blob bound = random_key();
      auto split = model.lower_bound(bound);
      std::vector<std::pair<Blob, Blob>> from(split, model.end()), below(model.begin(), split);
      ASSERT_EQ(drain(TreeRange::from_key(root_page(), bound, t, store).value()), from);
      ASSERT_EQ(drain(TreeRange::below_key(root_page(), bound, t, store).value()), below);
    }
  }

  const TreeTypes& types() const { return std::get<0>(GetParam()); }
  // The in-memory backend has new pages written where it holds them. On a backend that does not, with budgets of a
  // few dozen pages, the write buffer spills and the read cache evicts all the time, so pages the edits take
  // writable also come back from the backend and from the read cache, not only from the write buffer.
  static std::unique_ptr<StorageBackend> backend(bool in_place) {
    if (in_place) return std::make_unique<InMemoryBackend>();
    return std::make_unique<TestBackend>(std::make_shared<TestBackend::Disk>());
  }

  std::mt19937_64 rng{20261216};
  std::shared_ptr<PageManager> manager{
      PageManager::open(backend(std::get<1>(GetParam())), PageStoreSettings{4096, 40 * 4096, 12 * 4096})
          .value()
          .release()};
  std::shared_ptr<PageManagerStore> store = std::make_shared<PageManagerStore>(manager);
  std::shared_ptr<RootSlot> slot = std::make_shared<RootSlot>();
  std::shared_ptr<FreedPages> freed = std::make_shared<FreedPages>();
  std::shared_ptr<EditFailure> failure = std::make_shared<EditFailure>();
  MutableTree tree{store, slot, freed, failure, types()};
};

TEST_P(ModelTest, RandomEditsAcrossCommitsAndRollbacks) {
  std::map<Blob, Blob> committed_model, model;
  std::optional<BtreeRoot> committed_root;
  uint64_t transaction = 1;
  uint64_t max_height = 0;
  for (int round = 0; round < 60; ++round) {
    // Growing phases and shrinking phases, so that trees both split and merge down to a single leaf.
    const uint64_t delete_in = round % 12 < 7 ? 4 : 3;
    const int ops = 100 + static_cast<int>(rng() % 200);
    for (int op = 0; op < ops; ++op) {
      Blob key = random_key();
      auto expected = model.find(key);
      if (rng() % delete_in != 0 && (delete_in == 3 || rng() % 3 == 0)) {
        auto removed = tree.remove(key).value();
        ASSERT_EQ(removed.has_value(), expected != model.end());
        if (removed) {
          ASSERT_EQ(Blob(removed->value().begin(), removed->value().end()), expected->second);
          model.erase(expected);
        }
      } else {
        Blob value = random_value();
        auto inserted = tree.insert(key, value).value();
        ASSERT_TRUE(std::equal(value.begin(), value.end(), inserted.inserted.value().begin(),
                               inserted.inserted.value().end()));
        ASSERT_EQ(inserted.old_value.has_value(), expected != model.end());
        if (inserted.old_value) {
          ASSERT_EQ(Blob(inserted.old_value->value().begin(), inserted.old_value->value().end()), expected->second);
        }
        model[key] = value;
      }
      if (op % 7 == 0) {
        Blob probe = random_key();
        auto found = tree.get(probe).value();
        auto it = model.find(probe);
        ASSERT_EQ(found.has_value(), it != model.end());
        if (found) {
          ASSERT_EQ(Blob(found->value().begin(), found->value().end()), it->second);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_accounting());
    ASSERT_NO_FATAL_FAILURE(check_contents(model));
    max_height = std::max(max_height, height());

    if (rng() % 4 == 0) {
      manager->rollback_uncommitted();
      slot->root = committed_root;
      freed->pages.clear();
      model = committed_model;
    } else {
      if (slot->root) {
        slot->root->checksum = finalize(*store, slot->root->root, slot->root->checksum, types());
        ASSERT_NO_FATAL_FAILURE(verify_checksums(*store, slot->root->root, slot->root->checksum, types()));
      }
      ASSERT_TRUE(manager->commit(slot->root, std::nullopt, std::nullopt, TransactionId{++transaction}, false, false));
      // No reader needs the replaced pages any more.
      for (PageNumber p : freed->pages) manager->free(p);
      freed->pages.clear();
      committed_root = slot->root;
      committed_model = model;
    }
    ASSERT_NO_FATAL_FAILURE(check_accounting());
    ASSERT_NO_FATAL_FAILURE(check_contents(model));
  }
  EXPECT_GE(max_height, types().value_width ? 2u : 3u);  // 17-byte pairs: a few hundred a leaf
}

TEST(PageManagerTree, DroppedFreePageGuardReturnsItsPage) {
  auto manager = std::shared_ptr<PageManager>(
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release());
  auto store = std::make_shared<PageManagerStore>(manager);
  MutableTree tree(store, std::make_shared<RootSlot>(), std::make_shared<FreedPages>(),
                   std::make_shared<EditFailure>(), TABLE_TREE_TYPES);
  const Blob key = {'t'}, small = {'1'}, large(5000, 'L');
  ASSERT_TRUE(tree.insert(key, small));
  const PageNumber leaf = tree.root()->root;
  auto old = std::move(tree.insert(key, large).value().old_value);  // no room in place: the leaf is rebuilt
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(old->on_drop(), ValueGuard::DropAction::FreePage);
  EXPECT_EQ(Blob(old->value().begin(), old->value().end()), small);
  auto is_free = [&] {
    auto blocks = manager->free_blocks();
    return std::any_of(blocks.begin(), blocks.end(), [&](PageNumber b) {
      return b.region == leaf.region && b.page_order >= leaf.page_order &&
             (uint64_t{leaf.page_index} >> (b.page_order - leaf.page_order)) == b.page_index;
    });
  };
  EXPECT_TRUE(manager->uncommitted(leaf));
  EXPECT_FALSE(is_free());
  old.reset();
  EXPECT_FALSE(manager->uncommitted(leaf));
  EXPECT_TRUE(is_free());
  manager->close();
}

// The page manager's store, whose allocations fail once armed (as a growth the address space refuses does).
class FailingAllocations final : public PageStore {
 public:
  explicit FailingAllocations(std::shared_ptr<PageManager> manager) : store_(std::move(manager)) {}
  uint32_t page_size() const override { return store_.page_size(); }
  base::Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint) override {
    return store_.get_page(page, hint);
  }
  base::Result<WritablePage, StorageError> writable_page(PageHandle&& page) override {
    return store_.writable_page(std::move(page));
  }
  base::Result<WritablePage, StorageError> allocate(uint64_t bytes, PagePriority priority) override {
    if (fail) return base::Err(refused());
    return store_.allocate(bytes, priority);
  }
  bool uncommitted(PageNumber page) override { return store_.uncommitted(page); }
  bool try_free_uncommitted(PageNumber page) override { return store_.try_free_uncommitted(page); }
  void free(PageNumber page) override { store_.free(page); }

  static StorageError refused() { return StorageError::io(IoError{IoErrorKind::OutOfMemory, std::nullopt}); }
  bool fail = false;

 private:
  PageManagerStore store_;
};

// A removal that leaves its leaf underfull rebuilds it: alone at the root, merged with its neighbour below a
// branch. When that allocation fails, the removed value's guard frees the old leaf as the removal unwinds; the leaf
// was written in this transaction (where the store holds its bytes), so the removal's own view of it must be gone
// by then. The edit reports the error.
TEST(PageManagerTree, FailedRebuildOfAnUnderfullLeafReportsTheError) {
  for (const int medium_pairs : {0, 12}) {
    auto manager = std::shared_ptr<PageManager>(
        PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release());
    auto store = std::make_shared<FailingAllocations>(manager);
    MutableTree tree(store, std::make_shared<RootSlot>(), std::make_shared<FreedPages>(),
                     std::make_shared<EditFailure>(), TABLE_TREE_TYPES);
    // Leaves of medium pairs first (none: a root leaf), then a last leaf of two small pairs and a large one, whose
    // removal leaves it underfull at once.
    for (int i = 0; i < medium_pairs; ++i) {
      ASSERT_TRUE(tree.insert(Blob{'a', static_cast<uint8_t>(i)}, Blob(900, 'm')));
    }
    for (const uint8_t k : {'x', 'y'}) ASSERT_TRUE(tree.insert(Blob{k}, Blob(10, 's')));
    ASSERT_TRUE(tree.insert(Blob{'z'}, Blob(2600, 'L')));
    ASSERT_EQ(store->get_page(tree.root()->root, PageHint::None).value().memory()[0] == BRANCH, medium_pairs > 0);
    store->fail = true;
    const auto removed = tree.remove(Blob{'z'});
    ASSERT_FALSE(removed) << medium_pairs;
    EXPECT_EQ(removed.error(), FailingAllocations::refused()) << medium_pairs;
    manager->rollback_uncommitted();
  }
}

// The freed tree reserves its values and fills them through the inserted value's page.
TEST(PageManagerTree, ReservedValueIsFilledInPlace) {
  auto manager = std::shared_ptr<PageManager>(
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release());
  auto store = std::make_shared<PageManagerStore>(manager);
  MutableTree tree(store, std::make_shared<RootSlot>(), std::make_shared<FreedPages>(),
                   std::make_shared<EditFailure>(), FREED_TREE_TYPES);
  for (uint64_t index = 0; index < 12; ++index) {
    Blob key(16);
    write_u64(key, 0, 7);
    write_u64(key, 8, index);
    auto inserted = tree.insert(key, Blob(802, 0)).value();
    ASSERT_EQ(inserted.inserted.len, 802u);
    std::fill(inserted.inserted.value_mut().begin(), inserted.inserted.value_mut().end(),
              static_cast<uint8_t>(index + 1));
  }
  for (uint64_t index = 0; index < 12; ++index) {
    Blob key(16);
    write_u64(key, 0, 7);
    write_u64(key, 8, index);
    auto found = tree.get(key).value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Blob(found->value().begin(), found->value().end()), Blob(802, static_cast<uint8_t>(index + 1)));
  }
  manager->close();
}

INSTANTIATE_TEST_SUITE_P(Shapes, ModelTest,
                         ::testing::Combine(::testing::Values(TABLE_TREE_TYPES, SAVED_REGION_TYPES,
                                                              SAVED_REGION_DIRTINESS_TYPES),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(shape_name(info.index / 2)) +
                                  (std::get<1>(info.param) ? "InPlace" : "Buffered");
                         });

}  // namespace
}  // namespace velk::tree_store
