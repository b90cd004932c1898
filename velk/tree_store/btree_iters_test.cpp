/*
 * Builds trees through MutableTree over a fake page store and checks what TreeRange and
 * TreePageWalk return when they are opened on the resulting root. Ranges are drained to a list of
 * keys and compared with one worked out from the inserted numbers, while the page walk is compared
 * with a plain recursive visit of the same pages. Other cases cover the empty tree, a page store
 * that starts to fail halfway through, and the rule that a write tree refuses edits while
 * something read from it is still held.
 */
#include "velk/tree_store/btree_iters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "velk/tree_store/btree_mutator.h"
#include "velk/tree_store/fake_page_store.h"

namespace velk::tree_store {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Members are initialised in declaration order, so the tree has to stay last: its constructor
// takes the four shared pointers above it.
struct Tree {
  explicit Tree(TreeTypes types) : types(types), tree(pages, slot, freed, failure, types) {}
  // The insert's result dies at the end of the statement. Holding it would keep a view of the tree
  // alive and make the next put abort.
  void put(Bytes key, Bytes value) { (void)tree.insert(key, value).value(); }
  std::optional<PageNumber> root() const {
    auto r = tree.root();
    return r ? std::optional(r->root) : std::nullopt;
  }
  TreeTypes types;
  std::shared_ptr<FakePageStore> pages = std::make_shared<FakePageStore>();
  std::shared_ptr<RootSlot> slot = std::make_shared<RootSlot>();
  std::shared_ptr<FreedPages> freed = std::make_shared<FreedPages>();
  std::shared_ptr<EditFailure> failure = std::make_shared<EditFailure>();
  MutableTree tree;
};

std::vector<std::string> drain(TreeRange range) {
  std::vector<std::string> out;
  while (auto entry = range.next().value()) out.push_back(str(entry->key_bytes()));
  // Asking twice more after the end checks that an exhausted range keeps answering none instead of
  // restarting or failing.
  EXPECT_FALSE(range.next().value().has_value());
  EXPECT_FALSE(range.next().value().has_value());
  return out;
}

// Keys "k000".."k<n-1>" with 100-byte values: several leaves under one branch.
Tree string_tree(int n, size_t value_len = 100) {
  Tree t({std::nullopt, std::nullopt, KeyOrder::Bytes});
  for (int i = 0; i < n; ++i) {
    char key[16];
    // Zero padding to three digits makes byte order equal numeric order for numbers up to 999,
    // which the expected lists depend on.
    std::snprintf(key, sizeof key, "k%03d", i);
    t.put(b(key), std::vector<uint8_t>(value_len, 'v'));
  }
  return t;
}

// Half-open like the ranges under test: keys(0, 3) is k000, k001, k002.
std::vector<std::string> keys(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    out.push_back(key);
  }
  return out;
}

TEST(TreeRange, EmptyTreeAnswersNoneAtOnce) {
  auto pages = std::make_shared<FakePageStore>();
  TreeTypes types{std::nullopt, std::nullopt, KeyOrder::Bytes};
  EXPECT_TRUE(drain(TreeRange::all(std::nullopt, types, pages).value()).empty());
  EXPECT_TRUE(drain(TreeRange::from_key(std::nullopt, b("a"), types, pages).value()).empty());
  // Without a root there is nothing to look up, so opening and draining both ranges must not touch
  // the store.
  EXPECT_EQ(pages->reads_, 0u);
}

TEST(TreeRange, Bounds) {
  for (int n : {5, 120}) {  // one leaf, and several leaves under a branch
    Tree t = string_tree(n);
    auto pages = t.pages;
    auto root = t.root();
    struct Case {
      const char* name;
      std::function<TreeRange()> make;
      std::vector<std::string> expected;
    };
    // The bound "k0025" extends "k002", so it sorts after k002 and before k003, and a range from
    // it starts at k003. A lower bound is included and an upper one is not: below "k003" ends at
    // k002.
    const Case cases[] = {
        {"all", [&] { return TreeRange::all(root, t.types, pages).value(); }, keys(0, n)},
        {"from an existing key", [&] { return TreeRange::from_key(root, b("k003"), t.types, pages).value(); },
         keys(3, n)},
        {"from between keys", [&] { return TreeRange::from_key(root, b("k0025"), t.types, pages).value(); },
         keys(3, n)},
        {"from past every key", [&] { return TreeRange::from_key(root, b("z"), t.types, pages).value(); }, {}},
        {"from before every key", [&] { return TreeRange::from_key(root, b("a"), t.types, pages).value(); },
         keys(0, n)},
        {"below an existing key", [&] { return TreeRange::below_key(root, b("k003"), t.types, pages).value(); },
         keys(0, 3)},
        {"below every key", [&] { return TreeRange::below_key(root, b("a"), t.types, pages).value(); }, {}},
        {"below past every key", [&] { return TreeRange::below_key(root, b("z"), t.types, pages).value(); },
         keys(0, n)},
    };
    for (const auto& c : cases) EXPECT_EQ(drain(c.make()), c.expected) << c.name << " n=" << n;
  }
}

TEST(TreeRange, StartBoundPastTheEndOfItsLeafStartsInTheNextLeaf) {
  Tree t = string_tree(120);
  auto root_bytes = t.pages->bytes(*t.root());
  ASSERT_EQ(root_bytes[0], BRANCH);
  // Just above separator 0: the search lands in child 0, past its last key.
  std::string bound = str(*BranchReader(root_bytes, std::nullopt).key(0)) + "!";
  auto got = drain(TreeRange::from_key(t.root(), b(bound), t.types, t.pages).value());
  ASSERT_FALSE(got.empty());
  EXPECT_GT(got.front(), bound);
  // Digits 1 to 3 of the bound give the separator's number, and only higher numbers may follow.
  // With a separator k037 the bound is "k037!", and 120 - 37 - 1 = 82 keys remain, k038 to k119.
  EXPECT_EQ(got.size(), 120 - std::stoul(bound.substr(1, 3)) - 1);
}

TEST(TreeRange, FreedTreeKeysCompareNumerically) {
  Tree t(FREED_TREE_TYPES);
  auto key = [](uint64_t tx, uint64_t index) {
    std::vector<uint8_t> k(16);
    write_u64(k, 0, tx);
    write_u64(k, 8, index);
    return k;
  };
  // 0x100 is here to tell the two orders apart: stored lowest byte first it would begin with a
  // zero byte, and a bytewise comparison would put it before 4.
  for (auto [tx, index] : {std::pair<uint64_t, uint64_t>{4, 9}, {5, 0}, {5, 3}, {0x100, 0}}) {
    t.put(key(tx, index), b("pages"));
  }
  auto listed = [&](TreeRange range) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (auto e = range.next_pair().value()) out.emplace_back(read_u64(e->first.value(), 0), read_u64(e->first.value(), 8));
    return out;
  };
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(listed(TreeRange::from_key(t.root(), key(5, 0), t.types, t.pages).value()), (V{{5, 0}, {5, 3}, {0x100, 0}}));
  EXPECT_EQ(listed(TreeRange::below_key(t.root(), key(5, 0), t.types, t.pages).value()), (V{{4, 9}}));
}

TEST(TreeRange, ReadErrorEndsTheRange) {
  Tree t = string_tree(120);
  TreeRange range = TreeRange::all(t.root(), t.types, t.pages).value();
  // Armed only after the range exists, so the failure strikes while it moves on, not while it
  // opens.
  t.pages->fail_reads_after_ = 0;
  bool failed = false;
  // 200 rounds exceed the 120 keys, so a range that never reports the error runs out of pairs and
  // fails the assertion below.
  for (int i = 0; i < 200 && !failed; ++i) {
    auto next = range.next();
    if (!next) failed = true;
  }
  ASSERT_TRUE(failed);
  // Reads work again from here, so an empty answer can only come from the range having ended
  // itself.
  t.pages->fail_reads_after_.reset();
  EXPECT_FALSE(range.next().value().has_value());
  EXPECT_FALSE(range.next().value().has_value());
}

TEST(TreePageWalk, VisitsEveryPageOnceInPreOrder) {
  // 200-byte keys keep branches small, so 600 keys make a tree of height 3.
  Tree t({std::nullopt, std::nullopt, KeyOrder::Bytes});
  for (int i = 0; i < 600; ++i) {
    std::string key = std::string(197, 'k') + std::to_string(1000 + i);
    t.put(b(key), b("value"));
  }
  std::vector<PageNumber> expected;
  int height = 0;
  // Works out the expected order by hand: a page before its children, children from left to right.
  // A branch has one child more than it has keys, hence the inclusive bound.
  std::function<void(PageNumber, int)> visit = [&](PageNumber page, int depth) {
    expected.push_back(page);
    height = std::max(height, depth);
    auto bytes = t.pages->bytes(page);
    if (bytes[0] == LEAF) return;
    BranchReader branch(bytes, std::nullopt);
    for (uint64_t c = 0; c <= branch.num_keys(); ++c) visit(branch.child_page_number(c), depth + 1);
  };
  visit(*t.root(), 1);
  // Pins the shape the test relies on: with fewer levels the walk would never have to climb back
  // out of a branch that lies below another.
  ASSERT_EQ(height, 3);
  TreePageWalk walk = TreePageWalk::create(*t.root(), t.types, t.pages).value();
  std::vector<PageNumber> walked;
  while (auto page = walk.next().value()) walked.push_back(*page);
  EXPECT_EQ(walked, expected);
  // Equal counts also show that the inserts left no allocated page behind that the root cannot
  // reach.
  EXPECT_EQ(walked.size(), t.pages->allocated().size());
}

}  // namespace
}  // namespace velk::tree_store

namespace velk::tree_store {
namespace {

TEST(TreeRangeDeathTest, ARangeOverAWriteTreeHoldsItsEdits) {
  Tree t = string_tree(50);
  // Handing over the slot's view counter is what ties this range to the write tree.
  auto range = TreeRange::all(t.root(), t.types, t.pages, t.slot->views).value();
  auto pair = range.next_pair().value();
  { TreeRange gone = std::move(range); }
  // The pair still reads a page of the tree.
  EXPECT_DEATH(t.put(b("new"), b("v")), "still alive");
  pair.reset();
  // The death check ran its put in a child process, so this tree is unchanged and the same key
  // goes in here for the first time.
  t.put(b("new"), b("v"));
}

}  // namespace
}  // namespace velk::tree_store
