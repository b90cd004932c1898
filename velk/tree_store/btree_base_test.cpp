#include "velk/tree_store/btree_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "velk/page_store/in_memory_backend.h"
#include "velk/tree_store/btree.h"
#include "velk/tree_store/fake_page_store.h"

namespace velk::tree_store {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> head(const WritablePage& page, size_t n) {
  return {page.memory().begin(), page.memory().begin() + n};
}
std::vector<uint8_t> filled(size_t n, uint8_t byte) { return std::vector<uint8_t>(n, byte); }

TEST(PageNumber, PacksIntoOneWord) {
  PageNumber n{3, 17, 2};
  EXPECT_EQ(n.to_le_u64(), (uint64_t{2} << 59) | (uint64_t{3} << 20) | 17);
}

TEST(LeafLayout, VariableKeysAndValuesAreByteExact) {
  FakePageStore pages;
  LeafBuilder builder(pages, 2, std::nullopt, std::nullopt);
  auto k0 = b("ab"), v0 = b("XYZ"), k1 = b("c"), v1 = b("");
  builder.push(k0, v0);
  builder.push(k1, v1);
  WritablePage page = builder.build().value();
  std::vector<uint8_t> expected = {1,  0,  2,  0,  22, 0, 0, 0, 23,  0,   0,   0,   26,  0,
                                   0,  0,  26, 0,  0,  0, 'a', 'b', 'c', 'X', 'Y', 'Z'};
  EXPECT_EQ(head(page, expected.size()), expected);
  LeafReader leaf(page.memory(), std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.total_length(), 26u);
  EXPECT_EQ(leaf.pairs_length(0, 2), 6u);
  EXPECT_EQ(leaf.pairs_length(1, 2), 1u);
  EXPECT_EQ(leaf.pairs_length(0, 0), 0u);
  EXPECT_EQ(*leaf.value_range(1), (ByteRange{26, 26}));
  EXPECT_FALSE(leaf.value_range(2).has_value());
}

TEST(LeafLayout, FixedKeysAndValuesHaveNoOffsetTables) {
  FakePageStore pages;
  LeafBuilder builder(pages, 3, 16, 1);
  std::vector<std::vector<uint8_t>> keys, values;
  for (uint8_t i = 0; i < 3; ++i) {
    keys.push_back(filled(16, 0x10 + i));
    values.push_back({static_cast<uint8_t>(0xA0 + i)});
  }
  for (int i = 0; i < 3; ++i) builder.push(keys[i], values[i]);
  WritablePage page = builder.build().value();
  std::vector<uint8_t> expected = {1, 0, 3, 0};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), keys[i].begin(), keys[i].end());
  expected.insert(expected.end(), {0xA0, 0xA1, 0xA2});
  ASSERT_EQ(expected.size(), 4u + 17 * 3);
  EXPECT_EQ(head(page, expected.size()), expected);
  LeafReader leaf(page.memory(), 16, 1);
  EXPECT_EQ(leaf.key(2).data() - page.memory().data(), 4 + 16 * 2);
  EXPECT_EQ(*leaf.value_range(1), (ByteRange{4 + 16 * 3 + 1, 4 + 16 * 3 + 2}));
}

TEST(LeafLayout, FixedKeysWithVariableValues) {
  FakePageStore pages;
  LeafBuilder builder(pages, 2, 12, std::nullopt);
  auto k0 = filled(12, 1), k1 = filled(12, 2), v0 = b("hello"), v1 = b("!");
  builder.push(k0, v0);
  builder.push(k1, v1);
  WritablePage page = builder.build().value();
  // Value end offsets at 4 + 4i, key i at 4 + 4n + 12i, value data from 4 + 16n.
  std::vector<uint8_t> expected = {1, 0, 2, 0, 41, 0, 0, 0, 42, 0, 0, 0};
  expected.insert(expected.end(), k0.begin(), k0.end());
  expected.insert(expected.end(), k1.begin(), k1.end());
  expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o', '!'});
  EXPECT_EQ(head(page, expected.size()), expected);
}

TEST(BranchLayout, VariableKeysAreByteExact) {
  FakePageStore pages;
  BranchBuilder builder(pages, 3, std::nullopt);
  auto k0 = b("m"), k1 = b("tt");
  builder.add_child({0, 5, 0}, Checksum{0x0102, 0});
  builder.add_key(k0);
  builder.add_child({1, 6, 1}, PENDING_CHECKSUM);
  builder.add_key(k1);
  builder.add_child({2, 7, 0}, Checksum{0xBB, 0xAA});
  WritablePage page = builder.build().value();
  auto mem = page.memory();
  EXPECT_EQ(mem[0], 2);
  EXPECT_EQ(read_u16(mem, 2), 2);
  EXPECT_EQ(read_checksum(mem, 8), (Checksum{0x0102, 0}));
  EXPECT_EQ(read_u64(mem, 24), 999u);
  EXPECT_EQ(read_u64(mem, 32), 0u);
  EXPECT_EQ(read_u64(mem, 40), 0xBBu);
  EXPECT_EQ(read_u64(mem, 48), 0xAAu);
  EXPECT_EQ(read_u64(mem, 56), (PageNumber{0, 5, 0}.to_le_u64()));
  EXPECT_EQ(read_u64(mem, 64), (PageNumber{1, 6, 1}.to_le_u64()));
  EXPECT_EQ(read_u64(mem, 72), (PageNumber{2, 7, 0}.to_le_u64()));
  // Key end offsets at 32 + 24n, keys at 32 + 28n.
  EXPECT_EQ(read_u32(mem, 80), 89u);
  EXPECT_EQ(read_u32(mem, 84), 91u);
  EXPECT_EQ(std::string(mem.begin() + 88, mem.begin() + 91), "mtt");
  BranchReader branch(mem, std::nullopt);
  EXPECT_EQ(branch.total_length(), branch_bytes(2, 3, std::nullopt));
  EXPECT_EQ(branch.child_page(2), (PageNumber{2, 7, 0}));
  EXPECT_FALSE(branch.child_page(3).has_value());
}

TEST(BranchLayout, FixedKeysFollowThePageNumbers) {
  FakePageStore pages;
  BranchBuilder builder(pages, 2, 16);
  auto key = filled(16, 0x42);
  builder.add_child({0, 1, 0}, Checksum{1, 0});
  builder.add_key(key);
  builder.add_child({0, 2, 0}, Checksum{2, 0});
  WritablePage page = builder.build().value();
  EXPECT_EQ(branch_bytes(1, 16, 16), 32u + 24 + 16);
  EXPECT_EQ(head(page, 72), [&] {
    std::vector<uint8_t> e(72, 0);
    e[0] = 2;
    e[2] = 1;
    e[8] = 1;
    e[24] = 2;
    write_u64(e, 40, PageNumber{0, 1, 0}.to_le_u64());
    write_u64(e, 48, PageNumber{0, 2, 0}.to_le_u64());
    std::fill(e.begin() + 56, e.end(), 0x42);
    return e;
  }());
}

// A builder writes its page into a block that may still hold what its last owner wrote: a page built where a freed
// block of the same order held other bytes equals, byte for byte, the same page built into fresh zeroed memory.
// Nothing of the old bytes shows, in the reserved header bytes a checksum covers or in the space after the page's
// entries that an in-place edit grows into.
TEST(BuilderPages, BuiltOverAFreedBlockTheyHoldNoneOfItsBytes) {
  auto k1 = b("a"), k2 = b("bcd"), fixed1 = filled(12, 3), fixed2 = filled(12, 4), small = b("first"),
       value = filled(5000, 9);
  const auto leaf = [&](PageStore& pages, std::optional<uint64_t> key_width, Bytes key1, Bytes key2) {
    LeafBuilder builder(pages, 2, key_width, std::nullopt);
    builder.push(key1, small);
    builder.push(key2, value);
    return builder.build().value();
  };
  const auto branch = [&](PageStore& pages, std::optional<uint64_t> key_width, Bytes key1, Bytes key2) {
    BranchBuilder builder(pages, 3, key_width);
    builder.add_child({0, 5, 0}, Checksum{1, 2});
    builder.add_key(key1);
    builder.add_child({0, 6, 3}, PENDING_CHECKSUM);
    builder.add_key(key2);
    builder.add_child({0, 7, 0}, Checksum{3, 4});
    return builder.build().value();
  };
  struct Case {
    const char* name;
    std::function<WritablePage(PageStore&)> build;
  };
  const Case cases[] = {
      {"leaf, keys of any width", [&](PageStore& pages) { return leaf(pages, std::nullopt, k1, k2); }},
      {"leaf, 12-byte keys", [&](PageStore& pages) { return leaf(pages, 12, fixed1, fixed2); }},
      {"branch, keys of any width", [&](PageStore& pages) { return branch(pages, std::nullopt, k1, k2); }},
      {"branch, 12-byte keys", [&](PageStore& pages) { return branch(pages, 12, fixed1, fixed2); }},
  };
  for (const Case& c : cases) {
    FakePageStore fresh;
    const WritablePage expected = c.build(fresh);
    const std::vector<uint8_t> expected_bytes(expected.memory().begin(), expected.memory().end());

    std::shared_ptr<PageManager> manager{
        PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release()};
    PageManagerStore store{manager};
    PageNumber used;
    {
      velk::WritablePage old = manager->allocate(expected_bytes.size(), PagePriority::Normal).value();
      std::fill(old.memory().begin(), old.memory().end(), 0xAB);
      used = old.page_number();
    }
    ASSERT_TRUE(manager->try_free_uncommitted(used)) << c.name;
    {
      const WritablePage built = c.build(store);
      ASSERT_EQ(built.number(), used) << c.name << ": the builder was to reuse the freed block";
      const std::vector<uint8_t> got(built.memory().begin(), built.memory().end());
      ASSERT_EQ(got.size(), expected_bytes.size()) << c.name;
      const auto differs = std::mismatch(got.begin(), got.end(), expected_bytes.begin());
      EXPECT_EQ(differs.first, got.end()) << c.name << ": byte " << (differs.first - got.begin()) << " is "
                                          << int(differs.first == got.end() ? 0 : *differs.first);
    }
    manager->close();
  }
}

TEST(KeyOrder, ComparisonsPerTree) {
  struct Case {
    KeyOrder order;
    std::vector<uint8_t> a, b;
    std::strong_ordering expected;
  };
  auto freed = [](uint64_t tx, uint64_t index) {
    std::vector<uint8_t> k(16);
    write_u64(k, 0, tx);
    write_u64(k, 8, index);
    return k;
  };
  const Case cases[] = {
      {KeyOrder::Bytes, {0x80}, {0x7F}, std::strong_ordering::greater},
      {KeyOrder::Bytes, b("ab"), b("abc"), std::strong_ordering::less},
      {KeyOrder::Bytes, b("abc"), b("abc"), std::strong_ordering::equal},
      {KeyOrder::Utf8, b("\xC3\xA9"), b("z"), std::strong_ordering::greater},
      {KeyOrder::FreedTreeKey, freed(5, 0), freed(4, 9), std::strong_ordering::greater},
      {KeyOrder::FreedTreeKey, freed(5, 3), freed(5, 0), std::strong_ordering::greater},
      {KeyOrder::FreedTreeKey, freed(0x100, 0), freed(0xFF, 0), std::strong_ordering::greater},
      {KeyOrder::U64, {1, 1, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_keys(c.order, c.a, c.b), c.expected);
}

TEST(KeyOrderDeathTest, InvalidUtf8TableNameStops) {
  EXPECT_DEATH(compare_keys(KeyOrder::Utf8, b("\xFF"), b("a")),
               "called `Result::unwrap\\(\\)` on an `Err` value");
}

TEST(Search, LeafPositionsAndBranchChildren) {
  FakePageStore pages;
  // An empty leaf answers position 0, not found, and its data starts at 4.
  std::vector<uint8_t> empty_leaf = {1, 0, 0, 0};
  LeafReader none(empty_leaf, std::nullopt, std::nullopt);
  EXPECT_EQ(none.find_position(KeyOrder::Bytes, b("x")), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(none.total_length(), 4u);

  auto kb = b("b"), kd = b("d"), kf = b("f"), val = b("v");
  LeafBuilder builder(pages, 3, std::nullopt, std::nullopt);
  for (auto* k : {&kb, &kd, &kf}) builder.push(*k, val);
  WritablePage leaf_page = builder.build().value();
  LeafReader leaf(leaf_page.memory(), std::nullopt, std::nullopt);
  BranchBuilder bb(pages, 4, std::nullopt);
  bb.add_child({0, 10, 0}, {});
  bb.add_key(kb);
  bb.add_child({0, 11, 0}, {});
  bb.add_key(kd);
  bb.add_child({0, 12, 0}, {});
  bb.add_key(kf);
  bb.add_child({0, 13, 0}, {});
  WritablePage branch_page = bb.build().value();
  BranchReader branch(branch_page.memory(), std::nullopt);
  struct Case {
    const char* query;
    uint64_t position;
    bool found;
    uint64_t child;
  };
  const Case cases[] = {{"a", 0, false, 0}, {"b", 0, true, 0}, {"c", 1, false, 1}, {"d", 1, true, 1},
                        {"e", 2, false, 2}, {"f", 2, true, 2}, {"g", 3, false, 3}};
  for (const auto& c : cases) {
    auto q = b(c.query);
    EXPECT_EQ(leaf.find_position(KeyOrder::Bytes, q), std::make_pair(c.position, c.found)) << c.query;
    auto [child, number] = branch.find_child(KeyOrder::Bytes, q);
    EXPECT_EQ(child, c.child) << c.query;
    EXPECT_EQ(number.page_index, 10 + c.child) << c.query;
  }
}

TEST(Search, FixedWidthKeysOrderByUnsignedBytes) {
  // Keys from a small alphabet around the sign bit share long prefixes and differ in every byte position, in the
  // word-sized parts as in the tail; queries of other lengths follow the prefix rule.
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  std::mt19937 rng(5);
  for (const uint64_t width : {1, 3, 4, 8, 12, 13, 16, 21}) {
    SCOPED_TRACE(width);
    std::vector<std::vector<uint8_t>> keys;
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> k(width, 0x7F);
      const uint64_t from = rng() % width;  // a shared prefix, then random bytes
      for (uint64_t j = from; j < width; ++j) k[j] = alphabet[rng() % std::size(alphabet)];
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    FakePageStore pages;
    const auto val = b("v");
    LeafBuilder lb(pages, keys.size(), width, std::nullopt);
    BranchBuilder bb(pages, keys.size() + 1, width);
    bb.add_child({0, 0, 0}, {});
    for (uint64_t i = 0; i < keys.size(); ++i) {
      lb.push(keys[i], val);
      bb.add_key(keys[i]);
      bb.add_child({0, static_cast<uint32_t>(i + 1), 0}, {});
    }
    WritablePage leaf_page = lb.build().value();
    WritablePage branch_page = bb.build().value();
    LeafReader leaf(leaf_page.memory(), width, std::nullopt);
    BranchReader branch(branch_page.memory(), width);

    std::vector<std::vector<uint8_t>> queries = keys;
    for (int i = 0; i < 200; ++i) {
      std::vector<uint8_t> q = keys[rng() % keys.size()];
      q[rng() % width] = alphabet[rng() % std::size(alphabet)];
      if (i % 10 == 0) q.pop_back();
      if (i % 10 == 1) q.push_back(alphabet[rng() % std::size(alphabet)]);
      queries.push_back(q);
    }
    for (const auto& q : queries) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), q);
      const auto expected = static_cast<uint64_t>(at - keys.begin());
      const bool found = at != keys.end() && *at == q;
      EXPECT_EQ(leaf.find_position(KeyOrder::Bytes, q), std::make_pair(expected, found));
      const auto [child, number] = branch.find_child(KeyOrder::Bytes, q);
      EXPECT_EQ(child, expected);
      EXPECT_EQ(number.page_index, expected);
    }
  }
}

TEST(Search, FixedWidthSearchMatchesAPlainSearchAtEveryFill) {
  // Keys that differ only in their last two bytes (across the sign bit), at every fill from an empty page to a full
  // branch of 12-byte keys: every key, its neighbours one below and above in the last byte, and queries a byte short or
  // long land where a plain lexicographic search of unsigned bytes puts them.
  for (const uint64_t width : {1, 2, 7, 8, 9, 12, 15, 16, 17, 24}) {
    for (uint64_t n = 0; n <= 130; ++n) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", " << n << " keys");
      std::vector<std::vector<uint8_t>> keys;
      for (uint64_t i = 0; keys.size() < n; ++i) {
        std::vector<uint8_t> k(width, 0x80);
        const uint64_t v = i * 0x2F1 + 0x7E;
        k[width - 1] = static_cast<uint8_t>(v);
        if (width > 1) k[width - 2] = static_cast<uint8_t>((v >> 8) & 0x81);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
      std::sort(keys.begin(), keys.end());
      FakePageStore pages;
      const auto val = b("v");  // the builder keeps views: its bytes outlive it
      LeafBuilder lb(pages, keys.size(), width, std::nullopt);
      BranchBuilder bb(pages, keys.size() + 1, width);
      bb.add_child({0, 0, 0}, {});
      for (uint64_t i = 0; i < keys.size(); ++i) {
        lb.push(keys[i], val);
        bb.add_key(keys[i]);
        bb.add_child({0, static_cast<uint32_t>(i + 1), 0}, {});
      }
      std::vector<std::vector<uint8_t>> queries = {std::vector<uint8_t>(width, 0x00),
                                                   std::vector<uint8_t>(width, 0x7F),
                                                   std::vector<uint8_t>(width, 0xFF)};
      for (const auto& k : keys) {
        queries.push_back(k);
        for (const int step : {-1, 1}) {
          auto q = k;
          q[width - 1] = static_cast<uint8_t>(q[width - 1] + step);
          queries.push_back(q);
        }
        queries.emplace_back(k.begin(), k.end() - 1);
        queries.push_back(k);
        queries.back().push_back(0);
      }
      const WritablePage leaf_page = lb.build().value();
      std::optional<WritablePage> branch_page;  // a branch holds at least one key
      if (n > 0) branch_page = bb.build().value();
      for (const auto& q : queries) {
        const auto at = std::lower_bound(keys.begin(), keys.end(), q);
        const auto expected = static_cast<uint64_t>(at - keys.begin());
        const bool found = at != keys.end() && *at == q;
        EXPECT_EQ(LeafReader(leaf_page.memory(), width, std::nullopt).find_position(KeyOrder::Bytes, q),
                  std::make_pair(expected, found));
        if (!branch_page) continue;
        const auto [child, number] = BranchReader(branch_page->memory(), width).find_child(KeyOrder::Bytes, q);
        EXPECT_EQ(child, expected);
        EXPECT_EQ(number.page_index, expected);
      }
    }
  }
}

TEST(Search, FixedWidthKeysDifferingOnlyWhereTheirWordsMeet) {
  // Keys equal but for the bytes on either side of each 4-byte boundary (a 12-byte key's bytes 4..7 are read in
  // both of its words), each over values around the sign bit: every key and every in-between query lands where a
  // plain search of unsigned bytes puts it.
  const uint8_t values[] = {0x00, 0x7F, 0x80, 0xFF};
  const struct {
    uint64_t width;
    std::vector<uint64_t> varied;
  } cases[] = {{8, {0, 3, 4, 7}}, {12, {3, 4, 7, 8}}, {12, {4, 5, 6, 7}}, {12, {7, 8, 11, 0}}, {16, {7, 8, 11, 15}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", bytes " << c.varied[0] << ".." << c.varied[3]);
    std::vector<std::vector<uint8_t>> all;
    for (uint64_t code = 0; code < 256; ++code) {
      std::vector<uint8_t> k(c.width, 0x5A);
      for (uint64_t j = 0; j < 4; ++j) k[c.varied[j]] = values[(code >> (2 * j)) & 3];
      all.push_back(k);
    }
    std::sort(all.begin(), all.end());
    // Every other key is stored; the rest are queries that fall between stored keys.
    std::vector<std::vector<uint8_t>> keys;
    for (uint64_t i = 0; i < all.size(); i += 2) keys.push_back(all[i]);
    FakePageStore pages;
    const auto val = b("v");  // the builder keeps views: its bytes outlive it
    LeafBuilder lb(pages, keys.size(), c.width, std::nullopt);
    BranchBuilder bb(pages, keys.size() + 1, c.width);
    bb.add_child({0, 0, 0}, {});
    for (uint64_t i = 0; i < keys.size(); ++i) {
      lb.push(keys[i], val);
      bb.add_key(keys[i]);
      bb.add_child({0, static_cast<uint32_t>(i + 1), 0}, {});
    }
    const WritablePage leaf_page = lb.build().value();
    const WritablePage branch_page = bb.build().value();
    const LeafReader leaf(leaf_page.memory(), c.width, std::nullopt);
    const BranchReader branch(branch_page.memory(), c.width);
    for (const auto& q : all) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), q);
      const auto expected = static_cast<uint64_t>(at - keys.begin());
      const bool found = at != keys.end() && *at == q;
      EXPECT_EQ(leaf.find_position(KeyOrder::Bytes, q), std::make_pair(expected, found));
      EXPECT_EQ(branch.find_child(KeyOrder::Bytes, q).first, expected);
    }
  }
}

// A point read's last step answers what the leaf's position and that position's value range answer: for fixed keys
// with each kind of value, for queries of other lengths, and in another key order.
TEST(Search, ValueRangeOfAQueryIsThatOfItsPosition) {
  const struct {
    uint64_t key_width;
    std::optional<uint64_t> value_width;
    KeyOrder order;
  } layouts[] = {{8, std::nullopt, KeyOrder::Bytes}, {8, 3, KeyOrder::Bytes}, {12, std::nullopt, KeyOrder::Bytes},
                 {16, 0, KeyOrder::Bytes},           {16, 5, KeyOrder::Bytes}, {5, 2, KeyOrder::Bytes},
                 {8, 3, KeyOrder::U64}};
  for (const auto& l : layouts) {
    for (const uint64_t n : {0, 1, 2, 7, 60}) {
      SCOPED_TRACE(testing::Message() << "width " << l.key_width << ", value width " << l.value_width.value_or(99)
                                      << ", order " << static_cast<int>(l.order) << ", " << n << " keys");
      // Keys 3 apart, so each has absent neighbours; U64 keys are little-endian, the others big-endian.
      std::vector<std::vector<uint8_t>> keys;
      std::vector<std::vector<uint8_t>> values;
      for (uint64_t i = 0; i < n; ++i) {
        std::vector<uint8_t> k(l.key_width, 0x80);
        const uint64_t v = 3 * i + 1;
        for (uint64_t j = 0; j < 4; ++j) {
          k[l.order == KeyOrder::U64 ? j : l.key_width - 1 - j] = static_cast<uint8_t>(v >> (8 * j));
        }
        keys.push_back(k);
        values.push_back(filled(l.value_width.value_or(i % 4), static_cast<uint8_t>(i)));
      }
      FakePageStore pages;
      LeafBuilder lb(pages, n, l.key_width, l.value_width);
      for (uint64_t i = 0; i < n; ++i) lb.push(keys[i], values[i]);
      const WritablePage page = lb.build().value();
      const LeafReader leaf(page.memory(), l.key_width, l.value_width);
      std::vector<std::vector<uint8_t>> queries = {std::vector<uint8_t>(l.key_width, 0x00),
                                                   std::vector<uint8_t>(l.key_width, 0xFF)};
      for (const auto& k : keys) {
        queries.push_back(k);
        for (const int step : {-1, 1}) {
          queries.push_back(k);
          queries.back()[l.order == KeyOrder::U64 ? 0 : l.key_width - 1] += step;
        }
        if (l.order == KeyOrder::U64) continue;  // its keys have one length
        queries.emplace_back(k.begin(), k.end() - 1);
        queries.push_back(k);
        queries.back().push_back(0);
      }
      for (const auto& q : queries) {
        const auto [position, found] = leaf.find_position(l.order, q);
        const std::optional<ByteRange> expected = found ? leaf.value_range(position) : std::nullopt;
        EXPECT_EQ(leaf.find_value_range(l.order, q), expected);
      }
    }
  }
}

// A damaged leaf stops a point read where reading the found key's value range would: the same checks, whichever
// offset is wrong.
TEST(SearchDeathTest, ValueRangeOfADamagedLeafStopsAsItsPositionWould) {
  FakePageStore pages;
  const auto key = [](uint8_t i) { return filled(8, i); };
  LeafBuilder variable(pages, 3, 8, std::nullopt);
  LeafBuilder fixed(pages, 3, 8, 3);
  const std::vector<uint8_t> keys[] = {key(0), key(1), key(2)};
  const std::vector<uint8_t> values[] = {filled(3, 0), filled(3, 1), filled(3, 2)};
  for (uint8_t i = 0; i < 3; ++i) {
    variable.push(keys[i], Bytes(values[i]).first(2));
    fixed.push(keys[i], values[i]);
  }
  const WritablePage variable_page = variable.build().value();
  const WritablePage fixed_page = fixed.build().value();
  // Variable values end at the u32 offsets from byte 4; fixed values follow the 3 keys from byte 28.
  const uint32_t size = static_cast<uint32_t>(variable_page.memory().size());
  const struct {
    const char* what;
    bool fixed_values;
    uint64_t offset_at;  // a value end to overwrite (0: none)
    uint32_t offset;
    uint64_t page_len;  // the page cut to this length (0: whole)
    const char* stop;
  } cases[] = {
      {"value end past the page", false, 12, size + 1, 0, "Leaf page offset points past the end of the page\\."},
      {"value start past the page", false, 8, size + 1, 0, "Leaf page offset points past the end of the page\\."},
      {"value ends out of order", false, 8, size - 1, 0, "Leaf page value offsets are out of order\\."},
      {"fixed values past a short page", true, 0, 0, 4 + 3 * 8 + 4, "Leaf page offset points past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.fixed_values ? fixed_page.memory().begin() : variable_page.memory().begin(),
                               c.fixed_values ? fixed_page.memory().end() : variable_page.memory().end());
    if (c.offset_at != 0) write_u32(bytes, c.offset_at, c.offset);
    const Bytes damaged = Bytes(bytes).first(c.page_len != 0 ? c.page_len : bytes.size());
    const LeafReader leaf(damaged, 8, c.fixed_values ? std::optional<uint64_t>(3) : std::nullopt);
    const auto position_then_range = [&] { (void)leaf.value_range(leaf.find_position(KeyOrder::Bytes, key(2)).first); };
    EXPECT_DEATH(position_then_range(), c.stop);
    EXPECT_DEATH((void)leaf.find_value_range(KeyOrder::Bytes, key(2)), c.stop);
  }
}

// A committed tree of 8-byte keys in an in-memory store, built page by page: a root over two branches over four
// leaves of two keys each (10, 20 | 30, 40 | 50, 60 | 70, 80), and beside it a branch whose right child lies outside
// the store, under a root of its own.
struct CommittedTree {
  static std::vector<uint8_t> key(uint64_t v) {
    std::vector<uint8_t> k(8, 0);
    write_u64(k, 0, __builtin_bswap64(v));  // big-endian: byte order is numeric order
    return k;
  }
  CommittedTree() {
    EXPECT_TRUE(manager->mark_recovery_required());
    const auto branch = [&](std::vector<PageNumber> children, std::vector<uint64_t> separators) {
      BranchBuilder bb(store, children.size(), 8);
      std::vector<std::vector<uint8_t>> keys;  // the builder keeps views of them
      for (const uint64_t s : separators) keys.push_back(key(s));
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) bb.add_key(keys[i - 1]);
        bb.add_child(children[i], Checksum{});
      }
      return bb.build().value().number();
    };
    const auto value = b("v");
    for (uint64_t i = 0; i < 4; ++i) {
      LeafBuilder lb(store, 2, 8, std::nullopt);
      const std::vector<uint8_t> keys[] = {key(20 * i + 10), key(20 * i + 20)};
      for (const auto& k : keys) lb.push(k, value);
      leaves.push_back(lb.build().value().number());
    }
    root = branch({branch({leaves[0], leaves[1]}, {20}), branch({leaves[2], leaves[3]}, {60})}, {40});
    broken = branch({leaves[0], outside}, {20});
    broken_root = branch({leaves[1], broken}, {40});
    EXPECT_TRUE(manager->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  }
  ~CommittedTree() { manager->close(); }

  std::shared_ptr<PageManager> manager{
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release()};
  PageManagerStore store{manager};
  std::vector<PageNumber> leaves;
  PageNumber root;
  PageNumber broken;
  PageNumber broken_root;
  const PageNumber outside{0, 0xFFFFF, 0};
};

// A point read's descent over lent committed pages stops at the leaf the key belongs to, or else at the last page
// it could search: the branch whose child is not lent, or one whose keys do not lie inside it. Trees it cannot
// search in place (other widths, orders or query lengths) are left to the reader's own steps.
TEST(Search, DescentOverCommittedPagesStopsWhereItsNextStepWouldNotBeLent) {
  CommittedTree t;
  const CommittedPages committed = t.manager->committed_pages();
  ASSERT_FALSE(committed.empty());
  const Bytes root = committed.page(t.root);
  ASSERT_FALSE(root.empty());
  const TreeTypes types{8, std::nullopt, KeyOrder::Bytes};
  const struct {
    uint64_t query;
    size_t leaf;
  } found[] = {{0, 0}, {10, 0}, {20, 0}, {21, 1}, {40, 1}, {41, 2}, {60, 2}, {61, 3}, {80, 3}, {1000, 3}};
  for (const auto& c : found) {
    SCOPED_TRACE(c.query);
    Bytes mem = root;
    PageNumber number = t.root;
    EXPECT_TRUE(descend_committed(committed, types, CommittedTree::key(c.query), mem, number));
    EXPECT_EQ(number, t.leaves[c.leaf]);
    EXPECT_EQ(mem.data(), committed.page(t.leaves[c.leaf]).data());
  }
  // Down the broken side the descent stops at the branch whose child is not lent; from that branch it does not move.
  for (const PageNumber from : {t.broken_root, t.broken}) {
    Bytes mem = committed.page(from);
    PageNumber number = from;
    // Asserted: a descent that claimed to move from where it stopped would keep the read below from ending.
    ASSERT_EQ(descend_committed(committed, types, CommittedTree::key(50), mem, number), from != t.broken);
    EXPECT_EQ(number, t.broken);
    EXPECT_EQ(mem.data(), committed.page(t.broken).data());
  }
  // A point read there goes on from that branch as without the descent: the child's read answers.
  const auto read = [&](uint64_t k) {
    return find_value(t.store, t.store.get_page(t.broken_root, PageHint::Clean).value(), types, CommittedTree::key(k),
                      true);
  };
  ASSERT_TRUE(t.store.get_page(t.broken_root, PageHint::Clean)->is_lent());
  const auto found_value = read(30).value();
  ASSERT_TRUE(found_value.has_value());
  EXPECT_EQ(std::vector<uint8_t>(found_value->value().begin(), found_value->value().end()), b("v"));
  EXPECT_FALSE(read(25).value().has_value());
  const auto unlent = read(50);
  ASSERT_FALSE(unlent);
  EXPECT_EQ(unlent.error(), t.store.get_page(t.outside, PageHint::Clean).error());
  // Hand-made branches: one whose keys run past its end (its child slots all name a lent leaf, so a descent that
  // searched it anyway would move), one without keys, and one shorter than a branch without keys.
  std::vector<uint8_t> past_end(2 * 4096, 0xFF);
  past_end[0] = BRANCH;
  write_u16(past_end, 2, 128);  // 128 keys of 8 bytes end at 32 + 32 * 128, past 4096
  for (uint64_t i = 0; i <= 128; ++i) write_u64(past_end, 8 + 16 * 129 + 8 * i, t.leaves[0].to_le_u64());
  std::vector<uint8_t> no_keys(4096, 0);
  no_keys[0] = BRANCH;
  write_u64(no_keys, 24, t.leaves[2].to_le_u64());
  const std::vector<uint8_t> short_page = {BRANCH, 0, 0, 0};
  const struct {
    const char* what;
    Bytes from;
    std::optional<PageNumber> reached;
  } pages[] = {
      {"keys past the end", Bytes(past_end).first(4096), std::nullopt},
      {"no keys", no_keys, t.leaves[2]},
      {"shorter than a branch", short_page, std::nullopt},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.what);
    Bytes mem = c.from;
    PageNumber number = t.outside;
    EXPECT_EQ(descend_committed(committed, types, CommittedTree::key(50), mem, number), c.reached.has_value());
    EXPECT_EQ(number, c.reached.value_or(t.outside));
    EXPECT_EQ(mem.data(), c.reached ? committed.page(*c.reached).data() : c.from.data());
  }
  // Other trees and queries of another length are not searched here.
  const struct {
    TreeTypes types;
    uint64_t query_len;
  } others[] = {{{8, std::nullopt, KeyOrder::U64}, 8},
                {{std::nullopt, std::nullopt, KeyOrder::Bytes}, 8},
                {{5, std::nullopt, KeyOrder::Bytes}, 5},
                {types, 7},
                {types, 9}};
  for (const auto& o : others) {
    Bytes mem = root;
    PageNumber number = t.root;
    const std::vector<uint8_t> query(o.query_len, 0);
    EXPECT_FALSE(descend_committed(committed, o.types, query, mem, number));
    EXPECT_EQ(number, t.root);
    EXPECT_EQ(mem.data(), root.data());
  }
}

TEST(Split, LeafSplitsByBytesAndBigPairsGetHigherOrders) {
  FakePageStore pages;
  auto k0 = b("a"), k1 = b("b"), big = filled(3000, 7), huge = filled(6000, 9);
  LeafBuilder two(pages, 2, std::nullopt, std::nullopt);
  two.push(k0, big);
  two.push(k1, big);
  ASSERT_TRUE(two.should_split());
  auto split = two.build_in_two().value();
  EXPECT_EQ(split.first_pairs, 1u);
  EXPECT_EQ(std::string(split.separator.begin(), split.separator.end()), "a");
  EXPECT_EQ(LeafReader(split.second.memory(), std::nullopt, std::nullopt).key(0)[0], 'b');

  LeafBuilder one(pages, 1, std::nullopt, std::nullopt);
  one.push(k0, huge);
  EXPECT_FALSE(one.should_split());
  WritablePage page = one.build().value();
  EXPECT_EQ(page.number().page_order, 1);

  // A 12-byte key and a 10,000-byte value need 10,020 bytes: an order-2 page.
  auto key12 = filled(12, 1), value = filled(10000, 2);
  LeafBuilder large(pages, 1, 12, std::nullopt);
  large.push(key12, value);
  EXPECT_EQ(large.build().value().number().page_order, 2);
}

TEST(Split, LeftLeafTakesTheShortestPrefixReachingHalf) {
  FakePageStore pages;
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 5; ++i) keys.push_back({static_cast<uint8_t>('a' + i)});
  auto small = filled(99, 0), large = filled(2999, 0);
  // Pair bytes 100, 100, 3000, 100, 100: half of 3400 is 1700, reached after the third pair.
  LeafBuilder builder(pages, 5, std::nullopt, std::nullopt);
  for (int i = 0; i < 5; ++i) builder.push(keys[i], i == 2 ? large : small);
  auto split = builder.build_in_two().value();
  EXPECT_EQ(split.first_pairs, 3u);
  EXPECT_EQ(split.separator[0], 'c');
}

TEST(Split, BranchOfFiveKeysSendsTheMiddleKeyUp) {
  FakePageStore pages;
  BranchBuilder builder(pages, 6, 8);
  std::vector<std::vector<uint8_t>> keys;
  for (uint8_t i = 0; i < 5; ++i) keys.push_back(filled(8, i));
  for (uint32_t i = 0; i < 6; ++i) {
    builder.add_child({0, 100 + i, 0}, Checksum{i, 0});
    if (i < 5) builder.add_key(keys[i]);
  }
  auto split = builder.build_in_two().value();
  EXPECT_EQ(split.middle[0], 2);
  BranchReader left(split.first.memory(), 8), right(split.second.memory(), 8);
  ASSERT_EQ(left.num_keys(), 2u);
  ASSERT_EQ(right.num_keys(), 2u);
  EXPECT_EQ((*left.key(1))[0], 1);
  EXPECT_EQ(left.child_page_number(2).page_index, 102u);
  EXPECT_EQ((*right.key(0))[0], 3);
  EXPECT_EQ(right.child_page_number(0).page_index, 103u);
  EXPECT_EQ(right.child_checksum(2), (Checksum{5, 0}));
}

TEST(SplitDeathTest, BranchAssertions) {
  FakePageStore pages;
  BranchBuilder builder(pages, 2, std::nullopt);
  builder.add_child({0, 1, 0}, {});
  EXPECT_DEATH((void)builder.build(), "assertion failed: num_keys > 0");
  auto key = b("k");
  builder.add_key(key);
  builder.add_child({0, 2, 0}, {});
  EXPECT_DEATH((void)builder.build_in_two(), "assertion failed: self.keys.len\\(\\) >= 3");
}

TEST(Editor, FitTest) {
  FakePageStore pages;
  auto key = b("k"), key2 = b("z"), value = filled(3000, 1);
  LeafBuilder builder(pages, 1, std::nullopt, std::nullopt);
  builder.push(key, value);
  auto big = filled(5000, 1);
  LeafBuilder order1(pages, 1, std::nullopt, std::nullopt);
  order1.push(key2, big);
  WritablePage page0 = builder.build().value();
  WritablePage page1 = order1.build().value();
  ASSERT_EQ(page1.number().page_order, 1);
  // Order 1: only appends go in place.
  EXPECT_FALSE(LeafEditor::fits_in_place(page1.memory(), 1, 0, false, 1, 10, std::nullopt, std::nullopt));
  EXPECT_TRUE(LeafEditor::fits_in_place(page1.memory(), 1, 1, false, 1, 10, std::nullopt, std::nullopt));
  // Free bytes of page0: 4096 - (4 + 8 + 3001) = 1083; a new pair also needs its 8 offset bytes.
  EXPECT_TRUE(LeafEditor::fits_in_place(page0.memory(), 0, 1, false, 1, 1074, std::nullopt, std::nullopt));
  EXPECT_FALSE(LeafEditor::fits_in_place(page0.memory(), 0, 1, false, 1, 1075, std::nullopt, std::nullopt));
  // Overwrites: a shorter value always fits; growth must fit the free bytes.
  EXPECT_TRUE(LeafEditor::fits_in_place(page0.memory(), 0, 0, true, 1, 0, std::nullopt, std::nullopt));
  EXPECT_TRUE(LeafEditor::fits_in_place(page0.memory(), 0, 0, true, 1, 3000 + 1083, std::nullopt, std::nullopt));
  EXPECT_FALSE(LeafEditor::fits_in_place(page0.memory(), 0, 0, true, 1, 3000 + 1084, std::nullopt, std::nullopt));
}

TEST(EditorDeathTest, RemoveAssertions) {
  std::vector<uint8_t> page = {1, 0, 1, 0, 'k', 'v', 0, 0};
  EXPECT_DEATH(LeafEditor(page, 1, 1).remove(0), "assertion failed: num_pairs > 1");
  page[2] = 2;
  EXPECT_DEATH(LeafEditor(page, 1, 1).remove(2), "assertion failed: i < num_pairs");
  std::vector<uint8_t> branch = {2, 0, 1, 0};
  EXPECT_DEATH(LeafEditor(branch, 1, 1), "a leaf page was expected");
  EXPECT_DEATH(BranchEditor{page}, "a branch page was expected");
}

// Every in-place edit leaves exactly the bytes the builder writes for the edited pair list.
TEST(Editor, EditsEqualBuilderLayouts) {
  std::mt19937_64 rng(1234);
  const TreeTypes shapes[] = {{std::nullopt, std::nullopt, KeyOrder::Bytes},
                              {12, std::nullopt, KeyOrder::Bytes},
                              {std::nullopt, 3, KeyOrder::Bytes},
                              {16, 1, KeyOrder::Bytes}};
  FakePageStore pages(1 << 14);
  for (int round = 0; round < 3000; ++round) {
    const TreeTypes& t = shapes[round % 4];
    auto random_bytes = [&](std::optional<uint64_t> width, size_t max_len) {
      size_t len = width ? *width : rng() % (max_len + 1);
      std::vector<uint8_t> out(len);
      for (auto& x : out) x = static_cast<uint8_t>(rng());
      return out;
    };
    // Distinct keys: the edit needs sorted unique keys only when searching, which this test does not.
    size_t n = rng() % 12;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(random_bytes(t.key_width, 20), random_bytes(t.value_width, 40));
    auto build = [&](const auto& list) {
      LeafBuilder builder(pages, list.size(), t.key_width, t.value_width);
      for (const auto& [k, val] : list) builder.push(k, val);
      return builder.build().value();
    };
    WritablePage page = build(pairs);
    auto edited = pairs;
    int op = static_cast<int>(rng() % 3);
    LeafEditor editor(page.memory_mut(), t.key_width, t.value_width);
    if (op == 0 || n == 0) {  // insert
      size_t i = n == 0 ? 0 : rng() % (n + 1);
      auto k = random_bytes(t.key_width, 20), val = random_bytes(t.value_width, 40);
      editor.insert(i, false, k, val);
      edited.insert(edited.begin() + i, {k, val});
    } else if (op == 1) {  // overwrite
      size_t i = rng() % n;
      auto val = random_bytes(t.value_width, 40);
      editor.insert(i, true, pairs[i].first, val);
      edited[i].second = val;
    } else {
      if (n < 2) continue;
      size_t i = rng() % n;
      editor.remove(i);
      edited.erase(edited.begin() + i);
    }
    WritablePage expected = build(edited);
    uint64_t len = LeafReader(expected.memory(), t.key_width, t.value_width).total_length();
    ASSERT_EQ(LeafReader(page.memory(), t.key_width, t.value_width).total_length(), len) << round;
    ASSERT_EQ(head(page, len), head(expected, len)) << "round " << round << " op " << op;
  }
}

}  // namespace
}  // namespace velk::tree_store
