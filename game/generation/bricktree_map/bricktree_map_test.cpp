/*
 * Checks the map reader against bytes built by hand and bytes from the map writer. Most cases sit
 * in one table: cases() pairs a function that builds the input with either the expected error text
 * or the expected entries, and DeserializeTable runs each row through deserialize. Small helpers
 * assemble the input from the inside out, from values to entries to a counted map, and let a test
 * state counts and lengths that do not match the data. Separate tests cover the round trip back to
 * voxels, the sharing between copies, and progress and stopping.
 */
#include "game/generation/bricktree_map/bricktree_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/generation/bricktree_map/writer.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/testing/trees.h"
#include "game/zstd_context/zstd_context.h"

namespace generation::map {
namespace {

using namespace voxel::compression_as;
using Bytes = std::vector<std::uint8_t>;

// Appends the value's raw bytes in the host's order. Callers name the type because it sets the
// width: a plain 0 passed for a 64-bit field would add four bytes instead of eight and shift
// everything after it.
template <class T>
void put(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// A real detailed cell: root cell 0 of the shared terrain chunk.
const Sparse& sample_sparse() {
  // Compressed once and shared by the cases. std::get throws if the chosen cell does not compress
  // to Sparse, so a change to the terrain chunk shows up here first.
  static const Sparse cell = std::get<Sparse>(compress_cell(voxel::testkit::terrain_chunk(), 21, 3));
  return cell;
}

// All 64 cells hold the same word and all are set in the mask, so two values built from different
// words are easy to tell apart after a read.
CompressedBrickTreeInner homogenous_value(std::uint32_t word) {
  CompressedBrickTreeInner inner;
  for (auto& cell : inner.contents) cell = Homogenous{word};
  inner.mask = ~std::uint64_t{0};
  inner.extents = {256, 256, 256};
  return inner;
}

CompressedBrickTreeInner with_sparse(Sparse sparse) {
  CompressedBrickTreeInner inner = homogenous_value(0);
  // Index 5 is the cell number that the expected error messages name.
  inner.contents[5] = std::move(sparse);
  return inner;
}

RegionKey key(int x, int y, int z, std::uint8_t lod, std::uint8_t extra = 0) {
  RegionKey k{x, y, z, lod, {}};
  // Sets the last of the 16 key bytes, so a key with an extra differs from its plain twin in
  // nothing else.
  k.reserved[2] = extra;
  return k;
}

// One entry's header: key and cell count.
Bytes entry_head(const RegionKey& k, std::uint64_t cells) {
  Bytes out;
  const auto b = k.to_bytes();
  out.insert(out.end(), b.begin(), b.end());
  put<std::uint64_t>(out, cells);
  return out;
}

// The count is written as given and not compared with the body, which lets cases claim more or
// fewer entries than follow.
Bytes with_count(std::uint64_t n, const Bytes& body) {
  Bytes out;
  put<std::uint64_t>(out, n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes one_entry(const RegionKey& k, const CompressedBrickTreeInner& v) {
  Bytes out;
  append_entry(out, k, v);
  return out;
}

// A single node stream of one level-1 node whose child entry points forward, past its own run.
Sparse forward_child_cell() {
  // The stream holds node 0 alone and the cell states one node, so the count agrees; only the link
  // to node 5 is wrong, and the refusal must come from the link check.
  voxel::brick::BrickNode node;
  node.mask = 1;
  node.entries[0] = 5;
  Bytes raw(sizeof node);
  std::memcpy(raw.data(), &node, sizeof node);
  return Sparse{make_shared_bytes(zstd_context::compress_frame(raw, 3)), 1};
}

struct Expect {
  // Text ending in a closing bracket must match in full; anything else needs to match only the
  // start of the error.
  std::string error;  // empty: the map reads
  std::size_t entries = 0;
  // Run only when the map reads, after the entry count has been compared.
  std::function<void(const BrickTreeMap&)> check = nullptr;
};

struct Case {
  std::string name;
  // A function and not a finished buffer, so the input is built while the case's name is in the
  // failure trace.
  std::function<Bytes()> bytes;
  Expect expect;
};

const std::string kEof = "Io(Kind(UnexpectedEof))";

std::vector<Case> cases() {
  std::vector<Case> c;
  // Lengths 0 to 7 all cut the leading 64-bit count short.
  for (std::size_t n = 0; n < 8; ++n) c.push_back({"short_" + std::to_string(n), [n] { return Bytes(n, 0); }, {kEof}});
  c.push_back({"no_entries", [] { return Bytes(8, 0); }, {"", 0}});
  c.push_back({"no_entries_then_bytes", [] { return with_count(0, Bytes(100, 0xAB)); }, {"", 0}});
  for (std::uint64_t cells : {std::uint64_t{63}, std::uint64_t{0}, std::uint64_t{65}}) {
    c.push_back({"cell_count_" + std::to_string(cells),
                 [cells] {
                   Bytes body = entry_head(key(0, 0, 0, 8), cells);
                   // Seventy Unspecified cells are more than any of the three counts asks for, so
                   // the read cannot run out of input and the count itself must be what is
                   // refused.
                   for (int i = 0; i < 70; ++i) put<std::uint32_t>(body, 0);
                   put<std::uint64_t>(body, 0);
                   return with_count(1, body);
                 },
                 {"Custom(\"invalid length " + std::to_string(cells) +
                  ", expected A sequence of compression brick elements.\")"}});
  }
  // A short count is noticed only where the cells run out: faults in the cells before it come first.
  c.push_back({"cell_count_short_input_ends_first",
               [] {
                 // The header claims 3 cells. Cell 0 is complete, but cell 1 is Homogenous without
                 // its word, so the input ends before the missing cell at index 3 is noticed.
                 Bytes body = entry_head(key(0, 0, 0, 8), 3);
                 put<std::uint32_t>(body, 0);
                 put<std::uint32_t>(body, 1);
                 return with_count(1, body);
               },
               {kEof}});
  c.push_back({"cell_count_short_bad_variant_first",
               [] {
                 Bytes body = entry_head(key(0, 0, 0, 8), 3);
                 put<std::uint32_t>(body, 0);
                 put<std::uint32_t>(body, 7);
                 // Padding keeps the input from ending early, so the only fault before the short
                 // count is variant 7.
                 body.resize(body.size() + 1000);
                 return with_count(1, body);
               },
               {"Custom(\"invalid value: integer `7`, expected variant index 0 <= i < 3\")"}});
  // 3 is the first value past the known variants; the largest one checks that the number is
  // printed unsigned, as 4294967295.
  for (std::uint32_t variant : {3u, 0xFFFFFFFFu}) {
    c.push_back({"variant_" + std::to_string(variant),
                 [variant] {
                   Bytes body = entry_head(key(0, 0, 0, 8), 64);
                   // A whole Homogenous cell comes first. Its word 7 would be an invalid variant,
                   // so the error naming the later value shows that the word was consumed as data.
                   put<std::uint32_t>(body, 1);
                   put<std::uint32_t>(body, 7);
                   put<std::uint32_t>(body, variant);
                   body.resize(body.size() + 1000);
                   return with_count(1, body);
                 },
                 {"Custom(\"invalid value: integer `" + std::to_string(variant) +
                  "`, expected variant index 0 <= i < 3\")"}});
  }
  c.push_back({"level_zero",
               [] { return with_count(1, one_entry(key(0, 0, 0, 0), homogenous_value(3))); },
               {"", 1, [](const BrickTreeMap& m) { EXPECT_TRUE(m.find(key(0, 0, 0, 0))); }}});
  // A Sparse cell whose length runs one byte past the input.
  c.push_back({"sparse_length_past_end",
               [] {
                 Bytes body = entry_head(key(0, 0, 0, 8), 64);
                 put<std::uint32_t>(body, 2);
                 // Claims 11 bytes where 10 follow, the smallest overrun. The check on a claimed
                 // length has its own error text, different from a cut field.
                 put<std::uint64_t>(body, 11);
                 body.resize(body.size() + 10);
                 return with_count(1, body);
               },
               {"Io(Custom { kind: UnexpectedEof, error: \"\" })"}});
  // The buffer ends exactly at the end of the input: its node count is missing.
  c.push_back({"sparse_buffer_at_end",
               [] {
                 Bytes body = entry_head(key(0, 0, 0, 8), 64);
                 put<std::uint32_t>(body, 2);
                 // Here all 10 claimed bytes exist, so the length passes and the failure moves on
                 // to the field after the buffer.
                 put<std::uint64_t>(body, 10);
                 body.resize(body.size() + 10);
                 return with_count(1, body);
               },
               {kEof}});
  c.push_back({"missing_extents",
               [] {
                 Bytes body = one_entry(key(0, 0, 0, 8), homogenous_value(0));
                 // Removes the last byte of the z extent, the final field of an entry.
                 body.resize(body.size() - 1);
                 return with_count(1, body);
               },
               {kEof}});
  // The first entry reads well and the second finds no bytes for its key. The claimed trillion
  // must not turn into reserved memory.
  c.push_back({"count_beyond_entries",
               [] { return with_count(1'000'000'000'000, one_entry(key(0, 0, 0, 8), homogenous_value(0))); },
               {kEof}});
  c.push_back({"duplicate_keys_last_wins",
               [] {
                 Bytes body = one_entry(key(256, 0, 0, 8), homogenous_value(1));
                 Bytes second = one_entry(key(256, 0, 0, 8), homogenous_value(2));
                 body.insert(body.end(), second.begin(), second.end());
                 return with_count(2, body);
               },
               {"", 1, [](const BrickTreeMap& m) {
                  auto found = m.find(key(256, 0, 0, 8));
                  ASSERT_TRUE(found);
                  EXPECT_EQ(found->inner(), homogenous_value(2));
                }}});
  // The keys differ only in the last byte, so both entries must survive as separate regions. The
  // 37 bytes behind them lie past the claimed count and must not matter.
  c.push_back({"trailing_bytes_and_further_key_bytes",
               [] {
                 Bytes body = one_entry(key(0, 0, 0, 8), with_sparse(sample_sparse()));
                 Bytes second = one_entry(key(0, 0, 0, 8, 1), homogenous_value(9));
                 body.insert(body.end(), second.begin(), second.end());
                 body.insert(body.end(), 37, 0xEE);
                 return with_count(2, body);
               },
               {"", 2, [](const BrickTreeMap& m) {
                  auto found = m.find(key(0, 0, 0, 8));
                  ASSERT_TRUE(found);
                  EXPECT_EQ(found->inner(), with_sparse(sample_sparse()));
                  EXPECT_EQ(m.find(key(0, 0, 0, 8, 1))->inner(), homogenous_value(9));
                  EXPECT_FALSE(m.find(key(0, 0, 0, 9)));
                }}});
  // Sparse cells that cannot be decompressed are refused when the map is read, carried by the mask or not.
  c.push_back({"sparse_zero_nodes",
               [] { return with_count(1, one_entry(key(0, 0, 0, 8), with_sparse({sample_sparse().buffer, 0}))); },
               {"InvalidCell(\"region (0, 0, 0) level 8: Compressed cell 5 holds no nodes.\")"}});
  // The expected text is built with zstd_context::display, so the case follows the wording of that
  // module.
  c.push_back({"sparse_empty_buffer",
               [] { return with_count(1, one_entry(key(0, 0, 0, 8), with_sparse({make_shared_bytes({}), 4}))); },
               {"InvalidCell(\"region (0, 0, 0) level 8: Compressed cell 5: " +
                zstd_context::display({zstd_context::DecompressError::Kind::truncated}) + "\")"}});
  c.push_back({"sparse_bad_frame",
               [] {
                 auto inner = with_sparse({make_shared_bytes(Bytes(40, 0x5A)), 4});
                 // Clears the mask so that the entry carries no cell at all; the broken frame must
                 // be refused even so.
                 inner.mask = 0;
                 return with_count(1, one_entry(key(0, 0, 0, 8), inner));
               },
               {"InvalidCell"}});
  c.push_back({"sparse_node_count_short",
               [] {
                 Sparse cell = sample_sparse();
                 // The frame stays intact but yields one node fewer than the cell now claims.
                 cell.nodes += 1;
                 return with_count(1, one_entry(key(0, 0, 0, 8), with_sparse(cell)));
               },
               {"InvalidCell"}});
  c.push_back({"sparse_child_outside_run",
               [] { return with_count(1, one_entry(key(0, 0, 0, 8), with_sparse(forward_child_cell()))); },
               {"InvalidCell(\"region (0, 0, 0) level 8: Compressed cell 5: node 0 names a child that is not an "
                "earlier node.\")"}});
  return c;
}

TEST(BrickTreeMap, DeserializeTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.bytes();
    auto read = BrickTreeMap::deserialize(bytes);
    if (c.expect.error.empty()) {
      // A failed assertion leaves the whole test, so the rows after it do not run; the trace names
      // the row at fault.
      ASSERT_TRUE(read) << debug_text(read.error());
      EXPECT_EQ(read->size(), c.expect.entries);
      if (c.expect.check) c.expect.check(*read);
    } else {
      ASSERT_FALSE(read);
      const std::string text = debug_text(read.error());
      if (c.expect.error.back() == ')') {
        EXPECT_EQ(text, c.expect.error);
      } else {
        EXPECT_EQ(text.rfind(c.expect.error, 0), 0u) << text;
      }
    }
  }
}

// Takes a chunk through compression, the writer, the reader and decompression. The comparison is
// by voxels, so the rebuilt tree may be laid out differently from the first.
TEST(BrickTreeMap, ReadRegionsDecompressToTheirTrees) {
  const voxel::brick::BrickTree chunk = voxel::testkit::terrain_chunk();
  const CompressedBrickTree compressed = compress_tree(chunk, {256, 256, 256}, 3);
  const Bytes bytes = write_map({{key(0, -256, 0, 8), compressed.inner()}});
  auto read = BrickTreeMap::deserialize(bytes);
  ASSERT_TRUE(read);
  auto found = read->find(key(0, -256, 0, 8));
  ASSERT_TRUE(found);
  voxel::brick::BrickTree tree;
  ASSERT_TRUE(decompress_into(tree, *found));
  EXPECT_TRUE(voxel::testkit::same_voxels(chunk, tree));
}

TEST(BrickTreeMap, CopiesShareOneMap) {
  auto read = BrickTreeMap::deserialize(with_count(1, one_entry(key(0, 0, 0, 8), homogenous_value(1))));
  ASSERT_TRUE(read);
  BrickTreeMap copy = *read;
  EXPECT_TRUE(copy.shares_with(*read));
  // One owner is the map inside the result and the other is the copy; a count above 2 would mean
  // that the read left a handle behind.
  EXPECT_EQ(read->use_count(), 2);
}

// A watched read counts each entry once it is read and checked, of the entries the count claims and the bytes can
// hold, and a stop request ends it with Stopped before the next entry.
TEST(BrickTreeMap, AWatchedReadCountsItsEntriesAndStopsWhenAsked) {
  Bytes body;
  // The entries sit at x = 0, 256 and 512, so no key repeats.
  for (int i = 0; i < 3; ++i) append_entry(body, key(256 * i, 0, 0, 8), with_sparse(sample_sparse()));
  struct Row {
    std::string name;
    std::uint64_t claimed;
    std::uint64_t total;  // what the watcher sees as the whole
    std::uint64_t done;   // entries counted when the read ends
    // Whether the read gives a map; false means that it ends with an error.
    bool reads;
  };
  // Each entry holds more than the fewest bytes an entry takes, so three entries' bytes could hold more.
  const std::uint64_t could_hold = body.size() / kMinEntryBytes;
  // Needed for the last row: with room for just three entries, the total would equal the number
  // really there and the row could not tell the two apart.
  ASSERT_GT(could_hold, 3u);
  // In the second row the third entry counts as trailing bytes and is never read. In the third,
  // three entries are read and counted before the fourth meets the end of the input, so done stays
  // at 3 while the total is could_hold.
  for (const Row& row : std::vector<Row>{{"exact", 3, 3, 3, true},
                                         {"fewer_claimed", 2, 2, 2, true},
                                         {"count_past_the_bytes", 1'000'000'000'000, could_hold, 3, false}}) {
    SCOPED_TRACE(row.name);
    base::Progress progress;
    auto read = BrickTreeMap::deserialize(with_count(row.claimed, body), progress);
    EXPECT_EQ(static_cast<bool>(read), row.reads);
    EXPECT_EQ(progress.total.load(), row.total);
    EXPECT_EQ(progress.done.load(), row.done);
  }

  base::Progress stopped;
  // Asked for before the read starts, so not even the first entry may be read and done must stay
  // at 0.
  stopped.request_stop();
  auto read = BrickTreeMap::deserialize(with_count(3, body), stopped);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, MapError::Kind::stopped);
  EXPECT_EQ(debug_text(read.error()), "Stopped");
  EXPECT_EQ(stopped.done.load(), 0u);
}

}  // namespace
}  // namespace generation::map
