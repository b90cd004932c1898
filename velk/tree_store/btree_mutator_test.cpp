/*
 * Runs single-tree edits and lookups against a fake page store and checks the resulting page
 * bytes, the page numbers and which pages were freed. Each test drives a Fixture, whose commit()
 * turns the uncommitted pages into committed ones, so the same edit can be tried on both kinds.
 * Expected results come from three places: the tree itself, raw pages decoded with LeafReader or
 * BranchReader, and the store's set of allocated pages beside the freed-page list. Guards returned
 * by an edit or lookup must be dropped before the next edit, and several tests drop one explicitly
 * because the page changes only then. Many value lengths are chosen to land a leaf exactly on, or
 * one byte off, a size limit.
 */
#include "velk/tree_store/btree_mutator.h"

#include <gtest/gtest.h>

#include <string>

#include "velk/tree_store/btree.h"
#include "velk/tree_store/fake_page_store.h"

namespace velk::tree_store {
namespace {

// Gives an owning copy, since the tree takes Bytes, which only view memory; callers keep the
// vector in a local for as long as the call runs.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(Bytes bytes) { return {bytes.begin(), bytes.end()}; }
// Zero padding makes byte order equal numeric order for 0 to 99999, so rising numbers are appends.
// Each key is 8 bytes long, a figure the leaf sizes below depend on.
std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%05d", i);
  return buf;
}

// Neither keys nor values have a fixed width, so a leaf takes 4 bytes plus, for each pair, 8 bytes
// and the lengths of its key and value. One pair with a 1-byte key and a 100-byte value makes 4 +
// 8 + 1 + 100 = 113.
constexpr TreeTypes STRINGS{std::nullopt, std::nullopt, KeyOrder::Bytes};

// One tree inside simulated write transactions over the fake page store.
struct Fixture {
  // The tree gets the same shared slot, freed list and failure record that the tests inspect, so a
  // test sees every change the tree makes to them.
  explicit Fixture(TreeTypes types = STRINGS, uint32_t page_size = 4096)
      : pages(std::make_shared<FakePageStore>(page_size)), tree(pages, slot, freed, failure, types) {}

  std::optional<ValueGuard> put(std::string_view key, std::string_view value) {
    auto k = b(key), v = b(value);
    // Only the old value's guard leaves this function. The rest of the result, including the
    // writable leaf of the inserted value, dies with this statement; kept alive, it would stop the
    // next edit.
    return std::move(tree.insert(k, v).value().old_value);
  }
  std::optional<std::string> get(std::string_view key) {
    auto k = b(key);
    auto found = tree.get(k).value();
    if (!found) return std::nullopt;
    // Copies the value out, so the guard over the page is gone on return and a following edit is
    // allowed.
    return str(found->value());
  }
  std::optional<ValueGuard> del(std::string_view key) {
    auto k = b(key);
    // The returned guard may still have work to do when dropped, such as taking the pair out of
    // its leaf. A caller that keeps it must drop it before the next edit or before reading the
    // page's bytes.
    return tree.remove(k).value();
  }
  // The page store's side of a commit; the committed pages replaced so far are gone with their snapshot.
  void commit() {
    pages->commit();
    for (PageNumber p : freed->pages) pages->free(p);
    // Starting from an empty list lets a test count the pages replaced since its last commit. The
    // root slot is not touched here, so the tree keeps its root page number across a commit.
    freed->pages.clear();
  }
  // Requires a tree that is not empty; tests that expect an empty one ask tree.root() instead.
  BtreeRoot root() const { return *tree.root(); }
  std::vector<uint8_t> root_bytes() const { return pages->bytes(root().root); }
  uint8_t root_type() const { return root_bytes()[0]; }

  std::shared_ptr<FakePageStore> pages;
  std::shared_ptr<RootSlot> slot = std::make_shared<RootSlot>();
  std::shared_ptr<FreedPages> freed = std::make_shared<FreedPages>();
  std::shared_ptr<EditFailure> failure = std::make_shared<EditFailure>();
  // Must stay the last member: members are initialised in declaration order, and the constructor
  // hands the four pointers above to the tree.
  MutableTree tree;
};

// ---- Insert ----------------------------------------------------------------------------------------------------

TEST(Insert, IntoEmptyTreeMakesOneLeafRoot) {
  Fixture f;
  EXPECT_FALSE(f.put("a", "1").has_value());
  // An edit stores the pending marker in place of a computed checksum, so this also shows that the
  // root was written by an edit.
  EXPECT_EQ(f.root().checksum, PENDING_CHECKSUM);
  auto bytes = f.root_bytes();
  LeafReader leaf(bytes, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.num_pairs(), 1u);
  EXPECT_EQ(f.get("a"), "1");
}

TEST(Insert, PresentKeyGivesTheOldValueInEveryForm) {
  struct Case {
    const char* name;
    bool commit_first;
    size_t new_value_len;
    ValueGuard::DropAction action;
  };
  // In place on an uncommitted leaf the old value is a copy; a rebuilt uncommitted leaf is freed with the guard;
  // a committed leaf is recorded as freed and only viewed.
  const Case cases[] = {{"copy", false, 3, ValueGuard::DropAction::Nothing},
                        {"freeing", false, 4085, ValueGuard::DropAction::FreePage},
                        {"committed", true, 3, ValueGuard::DropAction::Nothing}};
  for (const auto& c : cases) {
    Fixture f;
    f.put("a", "old");
    f.put("b", "x");
    if (c.commit_first) f.commit();
    PageNumber old_leaf = f.root().root;
    // With 4085 bytes the leaf would need 4 + 2 * 8 + 2 + 4085 + 1 = 4108 bytes, over the 4096 of
    // a page, so it cannot be changed in place. With 3 bytes the new value is as long as the old
    // one and fits.
    auto old = f.put("a", std::string(c.new_value_len, 'n'));
    ASSERT_TRUE(old.has_value()) << c.name;
    EXPECT_EQ(str(old->value()), "old") << c.name;
    EXPECT_EQ(old->on_drop(), c.action) << c.name;
    EXPECT_EQ(f.get("b"), "x") << c.name;
    EXPECT_EQ(f.freed->pages.size(), c.commit_first ? 1u : 0u) << c.name;
    bool freeing = c.action == ValueGuard::DropAction::FreePage;
    old.reset();
    // Dropping the guard takes the old leaf out of the store only in the freeing case. A committed
    // leaf stays allocated although it is on the freed list, because only commit() frees those
    // pages.
    EXPECT_EQ(f.pages->allocated().contains(old_leaf), !freeing || f.root().root == old_leaf) << c.name;
  }
}

TEST(Insert, SecondInsertIntoANewLeafIsInPlace) {
  Fixture f;
  // Only even numbers are stored, which leaves gaps for the two inserts below. 100 pairs of 56
  // bytes make 5600, too much for one leaf.
  for (int i = 0; i < 200; i += 2) f.put(key_of(i), std::string(40, 'v'));
  ASSERT_EQ(f.root_type(), BRANCH);
  f.commit();
  const PageNumber old_root = f.root().root;
  f.put(key_of(1), "first");
  // The committed leaf and the committed root were replaced and recorded once each.
  ASSERT_EQ(f.freed->pages.size(), 2u);
  // The root comes second because an edit replaces the leaf first and then the branch that has to
  // point to the new leaf.
  EXPECT_EQ(f.freed->pages[1], old_root);
  const BtreeRoot root = f.root();
  const uint64_t allocations = f.pages->allocations_;
  // Key 3 falls into the same leaf as key 1, which by now belongs to this transaction, as does the
  // root. With room left in the leaf, neither needs a new page, and the equal allocation count
  // proves that none was taken and given back.
  f.put(key_of(3), "second");
  EXPECT_EQ(f.root().root, root.root);
  EXPECT_EQ(f.root().checksum, PENDING_CHECKSUM);
  EXPECT_EQ(f.pages->allocations_, allocations);
  EXPECT_EQ(f.freed->pages.size(), 2u);
  EXPECT_EQ(f.get(key_of(1)), "first");
  EXPECT_EQ(f.get(key_of(3)), "second");
}

TEST(Insert, LeafRootSplitMakesABranchRoot) {
  Fixture f;
  int n = 0;
  // Each pair takes 8 + 8 + 100 = 116 bytes, so 35 pairs need 4064 bytes and a 36th would bring
  // the leaf to 4180, past the page size.
  do {
    f.put(key_of(n++), std::string(100, 'v'));
  } while (f.root_type() == LEAF);
  auto bytes = f.root_bytes();
  BranchReader root(bytes, std::nullopt);
  ASSERT_EQ(root.num_keys(), 1u);
  auto left = f.pages->bytes(root.child_page_number(0));
  LeafReader left_leaf(left, std::nullopt, std::nullopt);
  // A branch key is the greatest key of the child to its left, so a lookup of exactly that key
  // must go left.
  EXPECT_EQ(str(*root.key(0)), str(left_leaf.last_entry().key));
  EXPECT_EQ(root.child_checksum(0), PENDING_CHECKSUM);
  EXPECT_EQ(root.child_checksum(1), PENDING_CHECKSUM);
  for (int i = 0; i < n; ++i) EXPECT_EQ(f.get(key_of(i)), std::string(100, 'v'));
}

TEST(Insert, SinglePairFillingAPageGetsANeighbourLeaf) {
  struct Case {
    const char* name;
    size_t big_value;  // leaf total = 4 + 8 + 1 + value
    const char* new_key;
    bool separate;
    bool new_first;
  };
  const Case cases[] = {{"before", 10000, "a", true, true},
                        {"after", 10000, "z", true, false},
                        {"exactly a page", 4096 - 13, "z", true, false},
                        {"one byte short", 4096 - 14, "z", false, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.put("m", std::string(c.big_value, 'B'));
    f.commit();
    const BtreeRoot big = f.root();
    f.put(c.new_key, "small");
    if (!c.separate) {
      // At 4095 bytes the lone pair does not fill the page, so its leaf is rebuilt like any other.
      // Being committed, it is then the one page on the freed list.
      EXPECT_TRUE(f.root_type() == BRANCH || f.root().root != big.root) << c.name;
      EXPECT_EQ(f.freed->pages.size(), 1u) << c.name;
      continue;
    }
    auto bytes = f.root_bytes();
    ASSERT_EQ(bytes[0], BRANCH) << c.name;
    BranchReader root(bytes, std::nullopt);
    uint64_t big_child = c.new_first ? 1 : 0;
    // The big leaf is linked into the new root as it stands, with its page number and checksum, so
    // a large value is not copied for a small neighbour. That is also why the freed list stays
    // empty.
    EXPECT_EQ(root.child_page_number(big_child), big.root) << c.name;
    EXPECT_EQ(root.child_checksum(big_child), big.checksum) << c.name;
    EXPECT_EQ(root.child_checksum(1 - big_child), PENDING_CHECKSUM) << c.name;
    EXPECT_EQ(str(*root.key(0)), c.new_first ? c.new_key : "m") << c.name;
    EXPECT_TRUE(f.freed->pages.empty()) << c.name;
    EXPECT_EQ(f.get("m"), std::string(c.big_value, 'B')) << c.name;
    EXPECT_EQ(f.get(c.new_key), "small") << c.name;
  }
}

TEST(Insert, LargeLeavesTakeOnlyAppendsInPlace) {
  Fixture f;
  // The leaf needs 13 + 5000 = 5013 bytes, more than one 4096-byte page, and so gets a page of
  // order 1.
  f.put("b", std::string(5000, '1'));
  const PageNumber leaf = f.root().root;
  ASSERT_EQ(leaf.page_order, 1);
  f.put("b", "short");  // an overwrite with a shorter value always fits
  EXPECT_EQ(f.root().root, leaf);
  f.put("d", "append");
  EXPECT_EQ(f.root().root, leaf);
  // This key sorts before the others, so it is no append: the leaf is rebuilt elsewhere, and the
  // old page, never committed, is freed at once.
  f.put("a", "middle");
  EXPECT_NE(f.root().root, leaf);
  EXPECT_FALSE(f.pages->allocated().contains(leaf));
  for (const char* k : {"a", "b", "d"}) EXPECT_TRUE(f.get(k).has_value()) << k;
}

TEST(Insert, ReplacedPagesAreFreedOrRecordedExactlyOnce) {
  Fixture f;
  f.put("a", "1");
  // No room in place: the leaf is rebuilt (split in two under a new root) and the uncommitted one freed at once.
  f.put("b", std::string(4085, 'x'));
  EXPECT_TRUE(f.freed->pages.empty());
  EXPECT_EQ(f.pages->allocated().size(), 3u);
  f.commit();
  const PageNumber committed = f.root().root;
  // The leaf of "b" holds 4 + 8 + 1 + 4085 = 4098 bytes, at least a full page, so "c" gets a leaf
  // of its own and the big one is kept. Only the root is replaced. "d" then joins "c" in place,
  // which adds nothing to the list.
  f.put("c", "3");
  f.put("d", "4");
  EXPECT_EQ(f.freed->pages, std::vector<PageNumber>{committed});
}

// ---- Lookup ----------------------------------------------------------------------------------------------------

TEST(Lookup, EmptyTreeAnswersWithoutReading) {
  auto pages = std::make_shared<FakePageStore>();
  Btree tree(pages, std::nullopt, true, SAVED_CHUNK_TYPES);
  auto key = std::vector<uint8_t>(12, 0);
  EXPECT_FALSE(tree.get(key).value().has_value());
  // Without a root the lookup must answer before it asks the store for a page.
  EXPECT_EQ(pages->reads_, 0u);
}

TEST(Lookup, EmptyLeafAndUnsignedOrder) {
  auto pages = std::make_shared<FakePageStore>();
  auto empty = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 0, 0, 0});
  Btree none(pages, PageHandle(empty, PageNumber{}), false, SAVED_REGION_TYPES);
  // A leaf without pairs has no entry to compare with, and the search must end with no value.
  EXPECT_FALSE(none.get(std::vector<uint8_t>(16, 0)).value().has_value());

  Fixture f(SAVED_REGION_DIRTINESS_TYPES);
  // One pair for each value of the first key byte: 256 pairs of at least 17 bytes make 4352, which
  // forces a second leaf. A signed comparison would sort 0x80 before 0x7F and so misplace the
  // upper half.
  for (int i = 0; i < 256; ++i) {
    std::vector<uint8_t> k(16, 0), v = {static_cast<uint8_t>(i)};
    k[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(f.tree.insert(k, v));
  }
  ASSERT_EQ(f.root_type(), BRANCH);
  Btree tree(f.pages, f.pages->get_page(f.root().root, PageHint::None).value(), false, SAVED_REGION_DIRTINESS_TYPES);
  for (int i : {0, 0x7F, 0x80, 0xFF}) {
    std::vector<uint8_t> k(16, 0);
    k[0] = static_cast<uint8_t>(i);
    auto found = tree.get(k).value();
    ASSERT_TRUE(found.has_value()) << i;
    EXPECT_EQ(found->value()[0], i);
  }
  // The leaf that holds 0x80 comes after the one that holds 0x7F.
  auto bytes = f.root_bytes();
  BranchReader root(bytes, 16);
  std::vector<uint8_t> k7f(16, 0), k80(16, 0);
  k7f[0] = 0x7F;
  k80[0] = 0x80;
  EXPECT_LE(root.find_child(KeyOrder::Bytes, k7f).first, root.find_child(KeyOrder::Bytes, k80).first);
  // Greater than each stored key, as the greatest of those has 0xFF in its first byte only. The
  // search runs past the last entry of the last leaf.
  std::vector<uint8_t> absent(16, 0xFF);
  EXPECT_FALSE(tree.get(absent).value().has_value());
}

// ---- Delete ----------------------------------------------------------------------------------------------------

TEST(Delete, AbsentKeyChangesNothing) {
  Fixture f;
  f.put("a", "1");
  f.commit();
  const BtreeRoot before = f.root();
  EXPECT_FALSE(f.del("b").has_value());
  // The whole root is compared: a delete that finds nothing must not copy the path it walked down.
  EXPECT_EQ(f.root(), before);
  EXPECT_TRUE(f.freed->pages.empty());
  Fixture empty;
  EXPECT_FALSE(empty.del("b").has_value());
  EXPECT_FALSE(empty.tree.root().has_value());
}

TEST(Delete, OnlyKeyEmptiesTheTree) {
  for (bool committed : {false, true}) {
    Fixture f;
    f.put("a", "1");
    if (committed) f.commit();
    const PageNumber leaf = f.root().root;
    auto removed = f.del("a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(str(removed->value()), "1");
    EXPECT_FALSE(f.tree.root().has_value());
    EXPECT_EQ(f.freed->pages.size(), committed ? 1u : 0u);
    // The tree is already empty, but the guard still views the value in this page, so the page has
    // to outlive the edit.
    EXPECT_TRUE(f.pages->allocated().contains(leaf));
    removed.reset();
    EXPECT_EQ(f.pages->allocated().contains(leaf), committed);
  }
}

TEST(Delete, LeafThresholds) {
  // Two pairs with 1-byte keys; the kept pair decides what remains: 4 + 8 + 1 + value bytes.
  struct Case {
    const char* name;
    size_t kept_value;
    bool committed;
    ValueGuard::DropAction action;
    bool same_page;
  };
  const Case cases[] = {
      {"half a page stays in place", 2048 - 13, false, ValueGuard::DropAction::RemovePair, true},
      {"just below half is rebuilt", 2047 - 13, false, ValueGuard::DropAction::FreePage, false},
      {"a third is rebuilt", 1365 - 13, false, ValueGuard::DropAction::FreePage, false},
      {"committed is rebuilt", 3000, true, ValueGuard::DropAction::Nothing, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put("a", std::string(c.kept_value, 'k'));
    f.put("b", "gone");
    if (c.committed) f.commit();
    const PageNumber leaf = f.root().root;
    // The first case keeps 4 + 8 + 1 + 2035 = 2048 bytes, exactly half a page, and stays; one byte
    // less and the leaf is rebuilt. The leaf is the root here, so there is no neighbour to merge
    // with however little remains.
    auto removed = f.del("b");
    ASSERT_TRUE(removed.has_value()) << c.name;
    EXPECT_EQ(str(removed->value()), "gone") << c.name;
    EXPECT_EQ(removed->on_drop(), c.action) << c.name;
    EXPECT_EQ(f.root().root == leaf, c.same_page) << c.name;
    // In the in-place case the pair leaves the page only when this guard is dropped, so the bytes
    // are read afterwards. The guard must have copied or kept what it showed above until then.
    removed.reset();
    auto bytes = f.root_bytes();
    LeafReader rest(bytes, std::nullopt, std::nullopt);
    ASSERT_EQ(rest.num_pairs(), 1u) << c.name;
    EXPECT_EQ(rest.total_length(), 13 + c.kept_value) << c.name;
  }
}

// Byte order follows leaf and pair order as long as the leaf number has one digit and the pair
// number at most two. Leaf 2, pair 1 gives "k201".
std::string leaf_key(size_t leaf, int pair) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%zu%02d", leaf, pair);
  return buf;
}

// Builds a two-level tree whose root has one leaf per (pair count, value length); keys k<leaf><pair:2>.
void two_levels(Fixture& f, const std::vector<std::pair<int, size_t>>& leaves) {
  std::vector<std::pair<PageNumber, std::vector<uint8_t>>> children;
  for (size_t l = 0; l < leaves.size(); ++l) {
    auto [count, value_len] = leaves[l];
    std::vector<std::vector<uint8_t>> keys, values;
    for (int p = 0; p < count; ++p) {
      keys.push_back(b(leaf_key(l, p)));
      // Each leaf has its own fill letter, so a pair that ends up with a value from another leaf
      // is noticed after a merge.
      values.emplace_back(value_len, static_cast<uint8_t>('a' + l));
    }
    LeafBuilder builder(*f.pages, count, std::nullopt, std::nullopt);
    for (int p = 0; p < count; ++p) builder.push(keys[p], values[p]);
    WritablePage page = builder.build().value();
    children.emplace_back(page.number(), keys.back());
  }
  BranchBuilder branch(*f.pages, children.size(), std::nullopt);
  for (size_t c = 0; c < children.size(); ++c) {
    branch.add_child(children[c].first, PENDING_CHECKSUM);
    // One key fewer than children: the last child has no upper bound.
    if (c + 1 < children.size()) branch.add_key(children[c].second);
  }
  WritablePage root = branch.build().value();
  // Sets the root directly, bypassing MutableTree, because inserts would choose their own leaf
  // boundaries. The pages were never committed, so a delete may free them at once.
  f.slot->root = BtreeRoot{root.number(), PENDING_CHECKSUM};
}

// Works for a lone leaf and for a root directly above leaves; in a deeper tree the children would
// be read as leaves wrongly.
std::vector<int> leaf_sizes(Fixture& f) {
  auto bytes = f.root_bytes();
  if (bytes[0] == LEAF) return {static_cast<int>(LeafReader(bytes, std::nullopt, std::nullopt).num_pairs())};
  BranchReader root(bytes, std::nullopt);
  std::vector<int> out;
  for (uint64_t c = 0; c <= root.num_keys(); ++c) {
    auto leaf = f.pages->bytes(root.child_page_number(c));
    out.push_back(static_cast<int>(LeafReader(leaf, std::nullopt, std::nullopt).num_pairs()));
  }
  return out;
}

TEST(Delete, MergesCollapsesAndSplits) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> leaves;
    const char* key;
    std::vector<int> after;
  };
  // A pair with a 100-byte value takes 8 + 4 + 100 = 112 bytes, so two left over make 228, far too
  // few for a leaf, and they join a neighbour. In the split case 32 pairs of 132 bytes need 4228,
  // over a page; 16 of them hold 1984 bytes of keys and values, exactly half of 3968. The
  // 5000-byte pair alone exceeds a page, so its neighbour is left small.
  const Case cases[] = {
      {"emptied child collapses the root", {{1, 100}, {3, 100}}, "k000", {3}},
      {"underfull child 0 merges with child 1", {{3, 100}, {3, 100}, {3, 100}}, "k001", {5, 3}},
      {"underfull child j merges with child j-1", {{3, 100}, {3, 100}, {3, 100}}, "k201", {3, 5}},
      {"last child emptied drops the last key", {{3, 100}, {3, 100}, {1, 100}}, "k200", {3, 3}},
      // 32 merged pairs of 123 or 124 bytes: the left page takes the shortest prefix reaching half.
      {"merged pairs over a page split again", {{3, 120}, {30, 120}}, "k001", {16, 16}},
      {"a full-page neighbour is never merged", {{3, 100}, {1, 5000}}, "k001", {2, 1}},
  };
  for (const auto& c : cases) {
    Fixture f;
    two_levels(f, c.leaves);
    ASSERT_TRUE(f.del(c.key).has_value()) << c.name;
    EXPECT_EQ(leaf_sizes(f), c.after) << c.name;
    for (size_t l = 0; l < c.leaves.size(); ++l) {
      for (int p = 0; p < c.leaves[l].first; ++p) {
        std::string k = leaf_key(l, p);
        EXPECT_EQ(f.get(k), k == c.key ? std::nullopt : std::optional(std::string(c.leaves[l].second, 'a' + l)))
            << c.name << " " << k;
      }
    }
    // Nothing of the old tree was committed: every replaced page was freed at once.
    EXPECT_TRUE(f.freed->pages.empty()) << c.name;
  }
}

TEST(Delete, SecondRemovalAfterReleaseFindsNothing) {
  Fixture f;
  f.put("a", std::string(3000, 'a'));
  f.put("b", "b");
  // 3013 bytes remain, over half a page, so the pair is removed in place by the guard. That guard
  // is a temporary which dies at the end of this statement, before the next delete looks at the
  // leaf.
  EXPECT_TRUE(f.del("b").has_value());
  EXPECT_FALSE(f.del("b").has_value());
  EXPECT_EQ(f.get("a"), std::string(3000, 'a'));
}

// ---- Guards ----------------------------------------------------------------------------------------------------

TEST(Guards, RemovingViewLeavesTheBuilderLayout) {
  Fixture f;
  f.put("a", std::string(2100, 'a'));
  f.put("b", "bb");
  f.put("c", "ccc");
  {
    // The kept pairs need 4 + 16 + 2 + 2100 + 3 = 2125 bytes, enough for the leaf to stay. The
    // inner scope ends the guard and thereby closes the gap left by the middle pair.
    auto removed = f.del("b");
    ASSERT_EQ(removed->on_drop(), ValueGuard::DropAction::RemovePair);
    EXPECT_EQ(str(removed->value()), "bb");
  }
  FakePageStore scratch;
  auto ka = b("a"), kc = b("c"), va = std::vector<uint8_t>(2100, 'a'), vc = b("ccc");
  LeafBuilder builder(scratch, 2, std::nullopt, std::nullopt);
  builder.push(ka, va);
  builder.push(kc, vc);
  WritablePage expected = builder.build().value();
  auto actual = f.root_bytes();
  // Only the used length is compared, since bytes past it may still hold remains of the longer
  // leaf.
  uint64_t len = LeafReader(expected.memory(), std::nullopt, std::nullopt).total_length();
  EXPECT_TRUE(std::equal(actual.begin(), actual.begin() + len, expected.memory().begin()));
}

TEST(Guards, PageViewLeavesThePageAlone) {
  Fixture f;
  f.put("a", "1");
  f.commit();
  const auto before = f.root_bytes();
  { auto found = f.tree.get(b("a")).value(); }
  EXPECT_EQ(f.root_bytes(), before);
  EXPECT_TRUE(f.pages->allocated().contains(f.root().root));
}

TEST(Guards, MovesKeepTheValueAndRunTheDropActionOnce) {
  // Each kind of guard is moved into a new one, moved onto itself, and moved over a guard that holds another page:
  // the value reads the same throughout, the guards moved from are empty and do nothing when dropped, and the last
  // holder runs the drop action exactly once (a second removal would take "c", a second free would stop).
  const ValueGuard::DropAction actions[] = {ValueGuard::DropAction::Nothing, ValueGuard::DropAction::FreePage,
                                            ValueGuard::DropAction::RemovePair};
  for (const auto action : actions) {
    SCOPED_TRACE(static_cast<int>(action));
    Fixture f;
    f.put("a", action == ValueGuard::DropAction::RemovePair ? std::string(2100, 'a') : "old");
    f.put("b", "bb");
    f.put("c", "ccc");
    const PageNumber old_leaf = f.root().root;
    std::optional<ValueGuard> first;
    std::string expected = "old";
    switch (action) {
      case ValueGuard::DropAction::Nothing:
        first = f.put("a", "new");
        break;
      case ValueGuard::DropAction::FreePage:
        // The leaf would need 4 + 24 + 3 + 4080 + 5 = 4116 bytes, so it is rebuilt and the guard
        // takes over the old page.
        first = f.put("a", std::string(4080, 'n'));
        break;
      case ValueGuard::DropAction::RemovePair:
        first = f.del("b");
        expected = "bb";
        break;
    }
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->on_drop(), action);
    ValueGuard second(std::move(*first));
    ValueGuard& same = second;
    // A move onto itself must neither run the pending action nor lose the value; the checks below
    // cover both.
    second = std::move(same);
    EXPECT_EQ(str(second.value()), expected);
    EXPECT_EQ(second.on_drop(), action);
    EXPECT_TRUE(first->value().empty());
    EXPECT_EQ(first->on_drop(), ValueGuard::DropAction::Nothing);
    first.reset();
    std::optional<ValueGuard> third = ValueGuard::copy(b("other"));
    *third = std::move(second);
    EXPECT_EQ(str(third->value()), expected);
    EXPECT_TRUE(second.value().empty());
    { ValueGuard gone = std::move(second); }
    if (action == ValueGuard::DropAction::FreePage) {
      ASSERT_NE(f.root().root, old_leaf);
      EXPECT_TRUE(f.pages->allocated().contains(old_leaf));
    }
    // The last holder goes here, so a page to free must still be allocated just before and be gone
    // just after.
    third.reset();
    if (action == ValueGuard::DropAction::FreePage) {
      EXPECT_FALSE(f.pages->allocated().contains(old_leaf));
    }
    EXPECT_EQ(f.get("b"), action == ValueGuard::DropAction::RemovePair ? std::nullopt
                                                                        : std::optional<std::string>("bb"));
    EXPECT_EQ(f.get("c"), "ccc");
  }
}

// ---- Mended faults ----------------------------------------------------------------------------------------------

TEST(EditFailure, PoisonsTheTransaction) {
  struct Case {
    const char* name;
    int reads_ok;
    int allocs_ok;
    bool remove;
  };
  const Case cases[] = {{"read of the leaf", 1, -1, false},
                        {"allocation of the parent", -1, 1, false},
                        {"read during delete", 1, -1, true}};
  for (const auto& c : cases) {
    Fixture f;
    // 100 pairs of 116 bytes need several leaves, so an edit reads a branch and then a leaf, and
    // the failure can be set between the two.
    for (int i = 0; i < 100; ++i) f.put(key_of(i), std::string(100, 'v'));
    f.commit();
    const BtreeRoot before = f.root();
    // One successful read lets the root through and fails on the leaf; one successful allocation
    // lets the new leaf through and fails on its parent. A count of -1 leaves that kind of failure
    // off.
    if (c.reads_ok >= 0) f.pages->fail_reads_after_ = c.reads_ok;
    if (c.allocs_ok >= 0) f.pages->fail_allocs_after_ = c.allocs_ok;
    auto key = b(c.remove ? key_of(5) : key_of(1000)), value = b("v");
    StorageError error = c.remove ? f.tree.remove(key).error() : f.tree.insert(key, value).error();
    EXPECT_EQ(error, FakePageStore::io_error()) << c.name;
    // The slot must still hold the old root: a new one may be stored only after the whole path was
    // rebuilt.
    EXPECT_EQ(f.root(), before) << c.name;
    EXPECT_TRUE(f.failure->failed()) << c.name;
    // With the store working again, errors from here on can come only from the recorded failure.
    f.pages->fail_reads_after_.reset();
    f.pages->fail_allocs_after_.reset();
    // Later edits and lookups answer the first error; only a rollback is left.
    EXPECT_EQ(f.tree.insert(key, value).error(), error) << c.name;
    EXPECT_EQ(f.tree.remove(key).error(), error) << c.name;
    EXPECT_EQ(f.tree.get(key).error(), error) << c.name;
  }
}

TEST(EditFailureDeathTest, EditWhileAViewIsAliveStops) {
  Fixture f;
  f.put("a", "1");
  auto found = f.tree.get(b("a")).value();
  // The statement runs in a child process, so this process's tree is unchanged and can be used
  // further once the guard is dropped.
  EXPECT_DEATH(f.put("b", "2"), "A tree was changed while a value guard or range over its pages was still alive\\.");
  found.reset();
  // The inserted value's writable leaf is a view too.
  auto inserted = f.tree.insert(b("c"), b("3")).value();
  // "c" was absent, so there is no old-value guard; what stops this delete is the writable leaf
  // held by the insert's result.
  EXPECT_DEATH(f.del("a"), "still alive");
}

}  // namespace
}  // namespace velk::tree_store
