// Walks down trees whose child pointers a damaged store has made deeper than any tree can be, or circular: every
// walk that follows child pointers answers Corrupted at the same depth instead of going on without end. A pointer
// to a block that holds no tree page is Corrupted too.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "velk/page_store/in_memory_backend.h"
#include "velk/tree_store/btree.h"
#include "velk/tree_store/btree_iters.h"
#include "velk/tree_store/btree_mutator.h"
#include "velk/tree_store/within_seconds.h"

namespace velk::tree_store {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> key(uint64_t v) {
  std::vector<uint8_t> k(8, 0);
  write_u64(k, 0, __builtin_bswap64(v));  // big-endian: byte order is numeric order
  return k;
}

// The page manager's pages, with a bound on how many a walk reads: a walk that went round a cycle of child pages
// fails once past it, instead of filling memory with the positions it keeps.
class BoundedReads final : public PageStore {
 public:
  BoundedReads(std::shared_ptr<PageStore> inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  uint32_t page_size() const override { return inner_->page_size(); }
  base::Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint) override {
    if (++reads_ > limit_) return base::Err(StorageError::corrupted("more page reads than the test allows"));
    return inner_->get_page(page, hint);
  }
  std::span<const uint8_t> lend_committed(PageNumber page) override { return inner_->lend_committed(page); }
  CommittedPages committed_pages() override { return inner_->committed_pages(); }
  base::Result<WritablePage, StorageError> writable_page(PageHandle&& page) override {
    return inner_->writable_page(std::move(page));
  }
  base::Result<WritablePage, StorageError> allocate(uint64_t bytes, PagePriority priority) override {
    return inner_->allocate(bytes, priority);
  }
  bool uncommitted(PageNumber page) override { return inner_->uncommitted(page); }
  bool try_free_uncommitted(PageNumber page) override { return inner_->try_free_uncommitted(page); }
  void free(PageNumber page) override { inner_->free(page); }

 private:
  std::shared_ptr<PageStore> inner_;
  uint64_t limit_;
  uint64_t reads_ = 0;
};

// Committed pages of an in-memory store (which lends them), built page by page: a leaf `low` (key 10) and a leaf
// `high` (keys 50, 60); a spine of branches, each over `low` and the branch before it, the first over `low` and
// `high`, so that `high` lies one level further down below each; and a branch `loop` over `low` and itself.
struct DamagedTrees {
  DamagedTrees() {
    EXPECT_TRUE(manager->mark_recovery_required());
    const auto leaf = [&](std::vector<uint64_t> keys) {
      LeafBuilder lb(*store, keys.size(), 8, std::nullopt);
      std::vector<std::vector<uint8_t>> bytes;  // the builder keeps views of them
      for (const uint64_t k : keys) bytes.push_back(key(k));
      for (const auto& k : bytes) lb.push(k, value);
      return lb.build().value().number();
    };
    const auto branch = [&](PageNumber left, PageNumber right) {
      BranchBuilder bb(*store, 2, 8);
      const auto separator = key(20);
      bb.add_child(left, Checksum{});
      bb.add_key(separator);
      bb.add_child(right, Checksum{});
      return bb.build().value().number();
    };
    low = leaf({10});
    high = leaf({50, 60});
    PageNumber below = high;
    for (uint64_t i = 0; i <= MAX_TREE_DEPTH; ++i) spine.push_back(below = branch(low, below));
    below = low;
    for (uint64_t i = 0; i <= MAX_TREE_DEPTH; ++i) left_spine.push_back(below = branch(below, high));
    loop = branch(low, high);
    {
      WritablePage zeros = store->allocate(store->page_size(), PagePriority::Normal).value();
      std::fill(zeros.memory_mut().begin(), zeros.memory_mut().end(), uint8_t{0});
      free_block = zeros.number();
    }
    over_free_block = branch(low, free_block);
    free_block_beside_leaf = branch(free_block, high);
    free_block_beside_branch = branch(free_block, spine[0]);
    BranchEditor(store->writable_page(store->get_page(loop, PageHint::None).value()).value().memory_mut())
        .set_child(1, loop, Checksum{});
    EXPECT_TRUE(manager->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  }
  ~DamagedTrees() { manager->close(); }

  // The root of the tree whose `high` leaf lies `depth` child pointers down.
  PageNumber high_at(uint64_t depth) const { return spine[depth - 1]; }
  // The root of the tree whose `low` leaf lies `depth` child pointers down, `high` one below the root.
  PageNumber low_at(uint64_t depth) const { return left_spine[depth - 1]; }

  std::shared_ptr<PageManager> manager{
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release()};
  std::shared_ptr<PageManagerStore> store = std::make_shared<PageManagerStore>(manager);
  const std::vector<uint8_t> value = b("v");
  PageNumber low;
  PageNumber high;
  std::vector<PageNumber> spine;
  std::vector<PageNumber> left_spine;
  PageNumber loop;
  PageNumber free_block;       // zeros, as a block no tree holds
  PageNumber over_free_block;  // a branch over `low` and it
  // Branches over it and `high`, and over it and spine[0]: removing 50 leaves `high` underfull, and spine[0] with
  // one child, for a neighbour to take.
  PageNumber free_block_beside_leaf;
  PageNumber free_block_beside_branch;
};

const TreeTypes kTypes{8, std::nullopt, KeyOrder::Bytes};

base::Result<void, StorageError> drain(base::Result<TreeRange, StorageError> made) {
  TreeRange range = BR_TRY(std::move(made));
  while (BR_TRY(range.next())) {
  }
  return {};
}

// Every walk down a tree, from the root it is given, over the pages a store gives.
struct Walk {
  const char* name;
  std::function<base::Result<void, StorageError>(const std::shared_ptr<PageStore>& pages, PageNumber root)> run;
};

base::Result<void, StorageError> point_read(PageStore& pages, PageNumber root, bool over_lent_pages) {
  PageHandle page = BR_TRY(pages.get_page(root, PageHint::Clean));
  const auto found = BR_TRY(find_value(pages, std::move(page), kTypes, key(50), over_lent_pages));
  EXPECT_TRUE(found.has_value());
  return {};
}

MutableTree mutable_tree(std::shared_ptr<PageStore> pages, PageNumber root) {
  auto slot = std::make_shared<RootSlot>();
  slot->root = BtreeRoot{root, Checksum{}};
  return MutableTree(std::move(pages), slot, std::make_shared<FreedPages>(), std::make_shared<EditFailure>(), kTypes);
}

const Walk kWalks[] = {
    {"point read over lent pages", [](const auto& pages, PageNumber root) { return point_read(*pages, root, true); }},
    {"point read page by page", [](const auto& pages, PageNumber root) { return point_read(*pages, root, false); }},
    {"range of every key",
     [](const auto& pages, PageNumber root) { return drain(TreeRange::all(root, kTypes, pages)); }},
    {"range from a key",
     [](const auto& pages, PageNumber root) { return drain(TreeRange::from_key(root, key(50), kTypes, pages)); }},
    {"range below a key",
     [](const auto& pages, PageNumber root) { return drain(TreeRange::below_key(root, key(60), kTypes, pages)); }},
    {"walk over every page",
     [](const auto& pages, PageNumber root) -> base::Result<void, StorageError> {
       TreePageWalk walk = BR_TRY(TreePageWalk::create(root, kTypes, pages));
       while (BR_TRY(walk.next())) {
       }
       return {};
     }},
    {"insert",
     [](const auto& pages, PageNumber root) -> base::Result<void, StorageError> {
       BR_TRY(mutable_tree(pages, root).insert(key(55), b("new")));
       return {};
     }},
    {"remove",
     [](const auto& pages, PageNumber root) -> base::Result<void, StorageError> {
       BR_TRY(mutable_tree(pages, root).remove(key(55)));
       return {};
     }},
};

// A tree whose leaves lie MAX_TREE_DEPTH levels down is walked as any other; one level more is refused by every
// walk at the branch whose child would lie too deep, as is a branch that is its own child.
TEST(DamagedTree, WalksStopAtTheDeepestLevelATreeCanHave) {
  DamagedTrees t;
  const auto walked = [&](const Walk& walk, PageNumber root) {
    const auto result = walk.run(std::make_shared<BoundedReads>(t.store, 1000), root);
    return result ? std::string("no error") : debug(result.error());
  };
  for (const Walk& walk : kWalks) {
    SCOPED_TRACE(walk.name);
    EXPECT_EQ(walked(walk, t.high_at(MAX_TREE_DEPTH)), "no error");
    EXPECT_EQ(walked(walk, t.high_at(MAX_TREE_DEPTH + 1)), debug(tree_too_deep(t.spine[0])));
    within_seconds([&] {
      const std::string error = walked(walk, t.loop);
      return error == debug(tree_too_deep(t.loop)) ? "" : error;
    });
  }
  EXPECT_EQ(display(tree_too_deep(t.loop)),
            "DB corrupted: Branch page " + to_string(t.loop) + " corrupted. Its child pages lie more than 64 levels " +
                "below the root");
}

// A child pointer may name a block that holds no tree page (here one of zeros, as a free block reads): every walk
// answers Corrupted for it rather than stopping the program.
TEST(DamagedTree, WalksRefuseAChildThatIsNoTreePage) {
  DamagedTrees t;
  for (const Walk& walk : kWalks) {
    SCOPED_TRACE(walk.name);
    const auto result = walk.run(t.store, t.over_free_block);
    EXPECT_EQ(result ? std::string("no error") : debug(result.error()), debug(not_a_tree_page(t.free_block)));
  }
  // A removal that merges a child with its neighbour reads the neighbour as a page of the child's level.
  for (const PageNumber root : {t.free_block_beside_leaf, t.free_block_beside_branch}) {
    const auto removed = mutable_tree(t.store, root).remove(key(50));
    EXPECT_EQ(removed ? std::string("no error") : debug(removed.error()),
              debug(StorageError::corrupted("Branch page " + to_string(root) +
                                            " corrupted. Its children are not all leaves or all branches")));
  }
  EXPECT_EQ(display(not_a_tree_page(t.free_block)),
            "DB corrupted: Page " + to_string(t.free_block) + " corrupted. It is neither a leaf nor a branch");
}

// A range goes down to both its ends when it is made, each end on its own: the end that goes down the deep side is
// refused there, while the other end and the entries between would be reached within the bound.
TEST(DamagedTree, EachEndOfARangeStopsAtTheDeepestLevel) {
  DamagedTrees t;
  const auto made = [&](base::Result<TreeRange, StorageError> range) {
    return range ? std::string("no error") : debug(range.error());
  };
  const auto pages = std::static_pointer_cast<PageStore>(t.store);
  const auto deep = [&](uint64_t depth, bool left) { return left ? t.low_at(depth) : t.high_at(depth); };
  struct Case {
    const char* name;
    bool deep_left;  // the deep side of the tree
    std::function<base::Result<TreeRange, StorageError>(PageNumber root)> make;
  };
  const Case cases[] = {
      {"first entry", true, [&](PageNumber root) { return TreeRange::all(root, kTypes, pages); }},
      {"last entry", false, [&](PageNumber root) { return TreeRange::all(root, kTypes, pages); }},
      {"from a key", true, [&](PageNumber root) { return TreeRange::from_key(root, key(10), kTypes, pages); }},
      {"below a key", false, [&](PageNumber root) { return TreeRange::below_key(root, key(60), kTypes, pages); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(made(c.make(deep(MAX_TREE_DEPTH, c.deep_left))), "no error");
    EXPECT_EQ(made(c.make(deep(MAX_TREE_DEPTH + 1, c.deep_left))),
              debug(tree_too_deep(c.deep_left ? t.left_spine[0] : t.spine[0])));
  }
}

// The descent over lent pages counts the levels its caller went down before it, and stops at the deepest branch
// without moving on: the caller's own step answers for it.
TEST(DamagedTree, DescentOverLentPagesStopsAtTheDeepestBranch) {
  DamagedTrees t;
  const CommittedPages committed = t.manager->committed_pages();
  ASSERT_FALSE(committed.empty());
  const auto descend = [&](PageNumber from, uint64_t depth) {
    Bytes mem = committed.page(from);
    PageNumber number = from;
    const bool moved = descend_committed(committed, kTypes, key(50), mem, number, depth);
    return std::make_tuple(moved, number, depth);
  };
  EXPECT_EQ(descend(t.high_at(MAX_TREE_DEPTH), 0), std::make_tuple(true, t.high, MAX_TREE_DEPTH));
  EXPECT_EQ(descend(t.high_at(MAX_TREE_DEPTH + 1), 0), std::make_tuple(true, t.spine[0], MAX_TREE_DEPTH));
  EXPECT_EQ(descend(t.high_at(3), MAX_TREE_DEPTH - 1), std::make_tuple(true, t.spine[1], MAX_TREE_DEPTH));
  EXPECT_EQ(descend(t.spine[0], MAX_TREE_DEPTH), std::make_tuple(false, t.spine[0], MAX_TREE_DEPTH));
  within_seconds([&]() -> std::string {
    const auto [moved, number, depth] = descend(t.loop, 0);
    return moved && number == t.loop && depth == MAX_TREE_DEPTH ? "" : "stopped at depth " + std::to_string(depth);
  });
}

}  // namespace
}  // namespace velk::tree_store
