/*
 * Checks the MessagePack writer against exact bytes and the reader against inputs it must take or
 * refuse. Small helpers put encoded values together without calling the writer, so a mistake in
 * the writer cannot slip into the expected bytes. A second set builds the same trees as objects,
 * and the tests hold one against the other. The reader's cases form one table, where a row gives
 * an input and either the tree it must yield or the exact message it must be refused with. Random
 * trees go through both directions as well.
 */
#include "game/voxel/compression_as/message_pack.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace voxel::compression_as {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The left side is taken by value and extended, so the constants used in the sums below stay
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Takes ints so that values above 127 and sums such as 0x90 + count can be written without casts.
// Only the low eight bits of each are kept.
Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
// Uses the short string form, whose marker holds the length in five bits, so the text may have at
// most 31 characters. "extents" gets A7 in front of it.
Bytes str(std::string_view text) {
  return raw({0xA0 + static_cast<int>(text.size())}) + Bytes(text.begin(), text.end());
}
// Writes a one-byte length, so the data may have at most 255 bytes.
Bytes bin(const Bytes& data) { return raw({0xC4, static_cast<int>(data.size())}) + data; }
// With `times` at 0 the result is empty.
Bytes repeat(const Bytes& bytes, int times) {
  Bytes out;
  for (int k = 0; k < times; ++k) out = out + bytes;
  return out;
}
// Reads pairs of digits with one character between them, hence the step of three. The separator is
// not looked at, and the last pair needs none after it.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < text.size(); k += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(k, 2)), nullptr, 16)));
  }
  return out;
}

// Parts of the value the writer produces.
const Bytes kHomogenousZero = hex("81 AA 48 6F 6D 6F 67 65 6E 6F 75 73 81 A5 76 61 6C 75 65 00 ");
// A whole cell in 14 bytes: a map of one entry, the name with its length byte, and an empty map of
// fields.
const Bytes kUnspecified = hex("81 AB 55 6E 73 70 65 63 69 66 69 65 64 80 ");
// Key and value together: five bytes of key, then CF and eight bytes with all 64 bits set. The row
// with keys by position cuts off those first five bytes to get the bare value.
const Bytes kMaskAll = str("mask") + raw({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
// The key takes the first eight bytes, and the bare value starts after them. Each extent is 256,
// the smallest number that needs the two-byte form CD 01 00.
const Bytes kExtents = str("extents") + raw({0x93, 0xCD, 0x01, 0x00, 0xCD, 0x01, 0x00, 0xCD, 0x01, 0x00});
// Below 16 entries the count goes into the marker; from 16 on it follows DC in two bytes. The
// upper of the two is fixed at zero, so `count` must stay below 256. Counts of 63 and 65 serve to
// miss the right length by one on either side.
Bytes contents_of(const Bytes& entry, int count = 64) {
  return (count < 16 ? raw({0x90 + count}) : raw({0xDC, 0, count})) + repeat(entry, count);
}
// Constants in this file are initialised in the order they are written, so this one has to stay
// below the cell it repeats.
const Bytes kContents = contents_of(kHomogenousZero);
// {"inner": <inner>}
Bytes tree_of(const Bytes& inner) { return raw({0x81}) + str("inner") + inner; }
// The inner map with one of its parts replaced.
Bytes inner_with(const Bytes& contents = kContents, const Bytes& mask = kMaskAll, const Bytes& extents = kExtents) {
  // `contents` is passed as a bare value, its key being added here, but `mask` and `extents` must
  // bring their own keys. A replacement for one of them therefore starts with str("mask") or
  // str("extents").
  return raw({0x83}) + str("contents") + contents + mask + extents;
}
// A value whose cell 0 is the given entry and every other cell `Homogenous` 0.
Bytes with_entry(const Bytes& entry) {
  // The count of 64 is written out because the entries differ: the given one, then 63 copies of
  // the plain cell. The total stays right, so an expected error can only come from the entry
  // itself.
  return tree_of(inner_with(raw({0xDC, 0, 64}) + entry + repeat(kHomogenousZero, 63)));
}
// `fields` is the complete encoded value, with its own map, array or byte-string header. That lets
// a row try out any form of it, including wrong ones.
Bytes homogenous_fields(const Bytes& fields) { return raw({0x81}) + str("Homogenous") + fields; }
Bytes sparse_fields(const Bytes& fields) { return raw({0x81}) + str("Sparse") + fields; }

// The tree that tree_of(inner_with()) encodes: 64 cells of value 0, all mask bits set and three
// extents of 256. If the constants above change, this has to change with them.
CompressedBrickTree all_homogenous_zero() {
  CompressedBrickTreeInner inner;
  inner.contents.fill(Homogenous{0});
  inner.mask = ~std::uint64_t{0};
  inner.extents = {256, 256, 256};
  return CompressedBrickTree(inner);
}

// The object that goes with with_entry(): cell 0 is replaced and the other 63 stay as they were.
CompressedBrickTree with_cell0(CompressedAsVolume cell) {
  CompressedBrickTree tree = all_homogenous_zero();
  tree.make_mut().contents[0] = std::move(cell);
  return tree;
}

// `depth` arrays of one element, one inside the other, with a nil at the centre. The nil is not a
// level of its own.
Bytes nested_arrays(int depth) { return Bytes(static_cast<std::size_t>(depth), 0x91) + raw({0xC0}); }

TEST(MessagePackWriter, GoldenBytes) {
  const Bytes homogenous = serialize(all_homogenous_zero());
  // 20 bytes up to the cell count, 64 cells of 20 bytes, which is 1,280, and 32 bytes for mask and
  // extents.
  ASSERT_EQ(homogenous.size(), 1332u);
  EXPECT_EQ(Bytes(homogenous.begin(), homogenous.begin() + 20),
            hex("81 A5 69 6E 6E 65 72 83 A8 63 6F 6E 74 65 6E 74 73 DC 00 40 "));
  EXPECT_EQ(homogenous, tree_of(inner_with()));
  // The tail is checked on its own in plain hex, so that a slip in the shared helpers, which the
  // full comparison relies on, would still show. The mask entry takes 14 of the 32 bytes and the
  // extents entry 18.
  EXPECT_EQ(Bytes(homogenous.end() - 32, homogenous.end()),
            hex("A4 6D 61 73 6B CF FF FF FF FF FF FF FF FF A7 65 78 74 65 6E 74 73 93 CD 01 00 CD 01 00 CD 01 00 "));

  // Only the extents are set. The expected bytes also pin down what a fresh inner value holds:
  // cells that are Unspecified and a mask of 0.
  CompressedBrickTreeInner unspecified;
  unspecified.extents = {256, 256, 256};
  const Bytes empty = serialize(CompressedBrickTree(unspecified));
  // 20 bytes of head, 64 cells of 14 bytes, which is 896, 6 bytes for a mask of 0 and 18 for the
  // extents.
  ASSERT_EQ(empty.size(), 940u);
  EXPECT_EQ(empty, tree_of(inner_with(contents_of(kUnspecified), str("mask") + raw({0}))));

  Bytes out;
  // Calls the overload that appends a single cell. The three buffer bytes follow C4 03, a byte
  // string, and not an array header.
  serialize(Sparse{make_shared_bytes({1, 2, 3}), 1}, out);
  EXPECT_EQ(out, hex("81 A6 53 70 61 72 73 65 82 A6 62 75 66 66 65 72 C4 03 01 02 03 A5 6E 6F 64 65 73 01 "));
}

// The values sit on the edges where the header changes size, since an off-by-one there would still
// give readable but longer output. The expected bytes are written by hand for both integers and
// byte strings.
TEST(MessagePackWriter, ShortestIntegerAndBinaryHeaders) {
  struct IntegerCase {
    std::uint32_t value;
    Bytes bytes;
  };
  // 127 is the last value that is its own byte, and 255 the last to fit after CC. The final row
  // has its top bit set and must still come out as unsigned. The eight-byte form does not occur
  // here, as a cell's value has 32 bits; the full mask in the golden bytes covers it.
  const IntegerCase integers[] = {{127, raw({0x7F})},
                                  {128, raw({0xCC, 0x80})},
                                  {255, raw({0xCC, 0xFF})},
                                  {256, raw({0xCD, 0x01, 0x00})},
                                  {65'536, raw({0xCE, 0x00, 0x01, 0x00, 0x00})},
                                  {0x8100'0000u, raw({0xCE, 0x81, 0x00, 0x00, 0x00})}};
  for (const auto& c : integers) {
    Bytes out;
    serialize(Homogenous{c.value}, out);
    EXPECT_EQ(out, homogenous_fields(raw({0x81}) + str("value") + c.bytes)) << c.value;
  }
  struct BinCase {
    std::size_t length;
    Bytes header;
  };
  // Lengths on both sides of 255 and of 65,535, and the empty buffer, which keeps a header of two
  // bytes.
  const BinCase bins[] = {{0, raw({0xC4, 0x00})},
                          {255, raw({0xC4, 0xFF})},
                          {256, raw({0xC5, 0x01, 0x00})},
                          {65'535, raw({0xC5, 0xFF, 0xFF})},
                          {65'536, raw({0xC6, 0x00, 0x01, 0x00, 0x00})}};
  for (const auto& c : bins) {
    Bytes out;
    // The fill byte is arbitrary but not zero, so the data stands out from the zero bytes in the
    // headers.
    serialize(Sparse{make_shared_bytes(Bytes(c.length, 7)), 1}, out);
    const Bytes expected = sparse_fields(raw({0x82}) + str("buffer") + c.header + Bytes(c.length, 7) + str("nodes") +
                                         raw({0x01}));
    EXPECT_EQ(out, expected) << c.length;
  }
  CompressedBrickTreeInner inner;
  inner.mask = 0;
  inner.extents = {4, 300, 70'000};
  const Bytes value = serialize(CompressedBrickTree(inner));
  // One extent of each size: 4 is a single byte, 300 is CD 01 2C and 70,000 is CE 00 01 11 70.
  // With the marker 93 in front that makes ten bytes.
  EXPECT_EQ(Bytes(value.end() - 10, value.end()), hex("93 04 CD 01 2C CE 00 01 11 70 "));
}

// Sends trees through the writer and straight back through the reader, then compares whole
// objects, which covers combinations the fixed byte tests do not list.
TEST(MessagePackReader, RandomTreesRoundTripWithFreshBuffers) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    CompressedBrickTree tree = compress_tree(testkit::random_tree(seed, 30), {256, 7, 70'000}, 0);
    // The eight bytes of this mask all differ, so a wrong byte order cannot go unnoticed as it
    // would with all bits set.
    tree.make_mut().mask = 0x0123'4567'89AB'CDEFull;
    // Makes sure that an Unspecified cell takes part whatever the seed produced.
    tree.make_mut().contents[60] = Unspecified{};
    const auto read = deserialize(serialize(tree));
    // Must stop the test on failure, as the lines below use the result.
    ASSERT_TRUE(read) << display(read.error());
    EXPECT_EQ(*read, tree);
    for (unsigned i = 0; i < 64; ++i) {
      if (const auto* sparse = std::get_if<Sparse>(&tree.inner().contents[i])) {
        // The trees were found equal above, yet the buffers must not be the same one: the reader
        // makes its own copy of the bytes.
        EXPECT_NE(std::get<Sparse>(read->inner().contents[i]).buffer, sparse->buffer);
      }
    }
  }
}

// One row of the table. `tree` decides which outcome is expected: when it is set, `error` is not
// looked at; when it is empty, the read must fail with that text.
struct ReadCase {
  const char* name;
  Bytes input;
  std::optional<CompressedBrickTree> tree;  // expected result, or
  std::string error;                        // the expected message
};

class MessagePackReaderTable : public ::testing::TestWithParam<ReadCase> {};

// Runs once for each row. Messages are compared whole and not by a part of them, because stored
// data and tools rely on the wording.
TEST_P(MessagePackReaderTable, AcceptsAndRefusesWithExactTexts) {
  const ReadCase& c = GetParam();
  const auto result = deserialize(c.input);
  if (c.tree) {
    // Prints the reader's message if an input that should be accepted is refused, and stops before
    // the missing result is used.
    ASSERT_TRUE(result) << display(result.error());
    EXPECT_EQ(*result, *c.tree);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(display(result.error()), c.error);
  }
}

// The expected result of most accepted rows: those inputs differ in form but not in meaning, so
// they must all lead to this one tree.
const CompressedBrickTree kZero = all_homogenous_zero();
const Bytes kInner = inner_with();

// Builds the rows inside a function, so that inputs and trees used more than once can be prepared
// first and given a name.
std::vector<ReadCase> read_cases() {
  // Its first eight bytes are the map marker and the name Sparse with its length byte. The row
  // that gives the variant as a byte string drops those eight and puts its own in front of the
  // same fields.
  const Bytes sparse_ok = sparse_fields(raw({0x82}) + str("buffer") + bin({1, 2, 3}) + str("nodes") + raw({1}));
  const CompressedBrickTree sparse_tree = with_cell0(Sparse{make_shared_bytes({1, 2, 3}), 1});
  const CompressedBrickTree unspecified_tree = with_cell0(Unspecified{});
  // Starts from a copy, because kZero is still the expected tree of other rows.
  CompressedBrickTree small_extents = kZero;
  small_extents.make_mut().extents = {1, 2, 3};
  CompressedBrickTree mask_five = kZero;
  mask_five.make_mut().mask = 5;
  const Bytes unspecified_key = raw({0x81}) + str("Unspecified");
  // Builds the full message around the name, so that the rows show only how the name is rendered.
  // Invalid bytes in it are expected as U+FFFD, one for each invalid part.
  auto unknown = [](const std::string& name) {
    return "unknown variant `" + name + "`, expected one of `Unspecified`, `Homogenous`, `Sparse`";
  };
  // Accepted forms come first, then refusals grouped by the part they concern. Many refused inputs
  // stop right after the byte at fault, which also shows that the error is raised before more is
  // read. The nesting rows count every open level: the outer map is one, so 1,022 arrays inside it
  // reach the limit of 1,023 and 1,023 arrays go past it. An extension is a level too, so 1,021
  // arrays with one inside still pass and 1,022 do not.
  return {
      // --- accepted forms
      {"golden", tree_of(kInner), kZero, ""},
      {"bytes after the value", tree_of(kInner) + raw({0xC1, 0xFF}), kZero, ""},
      {"keys reordered", tree_of(raw({0x83}) + kExtents + kMaskAll + str("contents") + kContents), kZero, ""},
      {"keys by position", tree_of(raw({0x83, 0x00}) + kContents + raw({0x01}) + Bytes(kMaskAll.begin() + 5,
       kMaskAll.end()) + raw({0x02}) + Bytes(kExtents.begin() + 8, kExtents.end())), kZero, ""},
      {"keys as byte strings", raw({0x81}) + bin({'i', 'n', 'n', 'e', 'r'}) + kInner, kZero, ""},
      {"unknown keys skipped", tree_of(raw({0x86}) + str("zzz") + raw({0x92, 0x81, 0xC0, 0xD4, 0x01, 0x02, 0xC3}) +
       str("contents") + kContents + kMaskAll + raw({0x07}) + raw({0xDE, 0x00, 0x01, 0xC4, 0x00, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0}) +
       bin({'m'}) + raw({0xD9, 0x01, 0xFF}) + kExtents), kZero, ""},
      {"array forms", raw({0x91, 0x93}) + kContents + raw({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) +
       raw({0x93, 0xCD, 0x01, 0x00, 0xCD, 0x01, 0x00, 0xCD, 0x01, 0x00}), kZero, ""},
      {"variant fields as arrays", with_entry(homogenous_fields(raw({0x91, 0x00}))), kZero, ""},
      {"sparse", with_entry(sparse_ok), sparse_tree, ""},
      {"sparse fields as array", with_entry(sparse_fields(raw({0x92}) + bin({1, 2, 3}) + raw({1}))), sparse_tree,
       ""},
      {"buffer as invalid utf-8 string", with_entry(sparse_fields(raw({0x82}) + str("buffer") +
       raw({0xA2, 0xC3, 0x28}) + str("nodes") + raw({1}))), with_cell0(Sparse{make_shared_bytes({0xC3, 0x28}), 1}),
       ""},
      {"variant by index", with_entry(raw({0x81, 0x01, 0x81, 0x00, 0x00})), kZero, ""},
      {"variant by byte string", with_entry(raw({0x81}) + bin({'S', 'p', 'a', 'r', 's', 'e'}) +
       Bytes(sparse_ok.begin() + 8, sparse_ok.end())), sparse_tree, ""},
      {"unspecified with unknown fields", with_entry(unspecified_key + raw({0x82, 0x05, 0xC0}) + str("x") +
       raw({0x90})), unspecified_tree, ""},
      {"unspecified as empty array", with_entry(unspecified_key + raw({0x90})), unspecified_tree, ""},
      {"unspecified as byte string", with_entry(unspecified_key + bin({9, 9})), unspecified_tree, ""},
      {"signed formats in range", tree_of(inner_with(kContents, str("mask") + raw({0xD3, 0, 0, 0, 0, 0, 0, 0, 5})))
       , mask_five, ""},
      {"extents from four bytes", tree_of(inner_with(kContents, kMaskAll, str("extents") + bin({1, 2, 3, 4}))),
       small_extents, ""},
      {"deepest unknown value", raw({0x82}) + str("x") + nested_arrays(1022) + str("inner") + kInner, kZero,
       ""},
      {"deepest unknown extension", raw({0x82}) + str("x") + Bytes(1021, 0x91) + raw({0xD4, 1, 2}) + str("inner") +
       kInner, kZero, ""},

      // --- refused: structures
      {"empty", {}, std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
      {"reserved", raw({0xC1}), std::nullopt, "wrong msgpack marker Reserved"},
      {"duplicate inner", raw({0x82}) + str("inner") + kInner + str("inner") + raw({0xC1}), std::nullopt,
       "duplicate field `inner`"},
      {"missing mask", tree_of(raw({0x81}) + str("contents") + kContents), std::nullopt, "missing field `mask`"},
      {"tree as string", str("a\"b\n"), std::nullopt,
       "invalid type: string \"a\\\"b\\n\", expected struct CompressedBrickTree"},
      {"tree as nil", raw({0xC0}), std::nullopt, "invalid type: unit value, expected struct CompressedBrickTree"},
      {"tree as empty array", raw({0x90}), std::nullopt,
       "invalid length 0, expected struct CompressedBrickTree with 1 element"},
      {"tree as longer array", raw({0x92}) + kInner + raw({0xC0}), std::nullopt,
       "array had incorrect length, expected 1"},
      {"tree as empty byte string", bin({}), std::nullopt,
       "invalid length 0, expected struct CompressedBrickTree with 1 element"},
      {"tree as byte string", bin({5}), std::nullopt,
       "invalid type: integer `5`, expected struct CompressedBrickTreeInner"},
      {"inner as byte string", tree_of(bin({5})), std::nullopt,
       "invalid type: integer `5`, expected A sequence of compression brick elements."},
      {"inner as short array", tree_of(raw({0x91}) + kContents), std::nullopt,
       "invalid length 1, expected struct CompressedBrickTreeInner with 3 elements"},
      {"signed key", raw({0x81, 0xD0, 0x00}) + kInner, std::nullopt,
       "invalid type: integer `0`, expected field identifier"},
      {"nil key", raw({0x81, 0xC0}) + kInner, std::nullopt, "invalid type: unit value, expected field identifier"},
      {"float key", raw({0x81, 0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}) + kInner, std::nullopt,
       "invalid type: floating point `0.1`, expected field identifier"},
      {"array key", raw({0x81, 0x90}) + kInner, std::nullopt, "invalid type: sequence, expected field identifier"},
      {"extension key", raw({0x81, 0xD4, 0x01, 0x00}) + kInner, std::nullopt,
       "invalid type: newtype struct, expected field identifier"},

      // --- refused: contents and entries
      {"63 entries", tree_of(inner_with(contents_of(kHomogenousZero, 63))), std::nullopt,
       "invalid length 63, expected A sequence of compression brick elements."},
      {"65 entries", tree_of(inner_with(contents_of(kHomogenousZero, 65))), std::nullopt,
       "array had incorrect length, expected 64"},
      {"contents as byte string", tree_of(inner_with(bin({1}))), std::nullopt,
       "invalid type: integer `1`, expected enum CompressedAsVolume"},
      {"contents as empty byte string", tree_of(inner_with(bin({}))), std::nullopt,
       "invalid length 0, expected A sequence of compression brick elements."},
      {"contents as map", tree_of(inner_with(raw({0x80}))), std::nullopt,
       "invalid type: map, expected A sequence of compression brick elements."},
      {"bare variant name", with_entry(str("Homogenous")), std::nullopt,
       "invalid type: unit variant, expected struct variant"},
      {"bare variant index", with_entry(raw({0x02})), std::nullopt,
       "invalid type: unit variant, expected struct variant"},
      {"bare nil", with_entry(raw({0xC0})), std::nullopt, "invalid type: unit value, expected variant identifier"},
      {"unknown variant", with_entry(raw({0x81}) + str("Foo") + raw({0x80})), std::nullopt, unknown("Foo")},
      {"unknown variant, invalid utf-8", with_entry(raw({0x81}) + bin({'A', 0xFF, 0xE2, 0x82, 'B'}) + raw({0x80})),
       std::nullopt, unknown("A\xEF\xBF\xBD\xEF\xBF\xBD" "B")},
      {"variant index 3", with_entry(raw({0x81, 0x03, 0x80})), std::nullopt,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"signed variant index", with_entry(raw({0x81, 0xD0, 0x01, 0x80})), std::nullopt,
       "invalid type: integer `1`, expected variant identifier"},
      {"entry map of two", with_entry(raw({0x82}) + str("Unspecified") + raw({0x80}) + str("Unspecified") +
       raw({0x80})), std::nullopt, "array had incorrect length, expected 2"},
      {"entry map of none", with_entry(raw({0x80})), std::nullopt, "array had incorrect length, expected 0"},
      {"unspecified longer array", with_entry(unspecified_key + raw({0x91, 0x00})), std::nullopt,
       "array had incorrect length, expected 0"},
      {"unspecified as nil", with_entry(unspecified_key + raw({0xC0})), std::nullopt,
       "invalid type: unit value, expected struct variant CompressedAsVolume::Unspecified"},
      {"homogenous as byte string", with_entry(homogenous_fields(bin({1}))), std::nullopt,
       "invalid type: integer `1`, expected tuple struct PackedVoxel"},
      {"homogenous as empty array", with_entry(homogenous_fields(raw({0x90}))), std::nullopt,
       "invalid length 0, expected struct variant CompressedAsVolume::Homogenous with 1 element"},
      {"sparse as byte string", with_entry(sparse_fields(bin({1}))), std::nullopt,
       "invalid type: integer `1`, expected a byte buffer"},
      {"sparse as short array", with_entry(sparse_fields(raw({0x91}) + bin({}))), std::nullopt,
       "invalid length 1, expected struct variant CompressedAsVolume::Sparse with 2 elements"},
      {"sparse without nodes", with_entry(sparse_fields(raw({0x81}) + str("buffer") + bin({}))), std::nullopt,
       "missing field `nodes`"},
      {"sparse as string", with_entry(sparse_fields(str("x"))), std::nullopt,
       "invalid type: string \"x\", expected struct variant CompressedAsVolume::Sparse"},

      // --- refused: numbers
      {"value above u32", with_entry(homogenous_fields(raw({0x81}) + str("value") +
       raw({0xCF, 0, 0, 0, 1, 0, 0, 0, 0}))), std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"negative value", with_entry(homogenous_fields(raw({0x91, 0xFF}))), std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {"negative mask", tree_of(inner_with(kContents, str("mask") + raw({0xD1, 0x80, 0x00}))), std::nullopt,
       "invalid value: integer `-32768`, expected u64"},
      {"value as string", with_entry(homogenous_fields(raw({0x91}) + str("a"))), std::nullopt,
       "wrong msgpack marker FixStr(1)"},
      {"value as nil", with_entry(homogenous_fields(raw({0x91, 0xC0}))), std::nullopt,
       "invalid type: unit value, expected u32"},
      {"value as boolean", with_entry(homogenous_fields(raw({0x91, 0xC3}))), std::nullopt,
       "invalid type: boolean `true`, expected u32"},
      {"value as double", with_entry(homogenous_fields(raw({0x91, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}))),
       std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"value as float", with_entry(homogenous_fields(raw({0x91, 0xCA, 0x40, 0x00, 0x00, 0x00}))), std::nullopt,
       "invalid type: floating point `2.0`, expected u32"},
      {"value as large double", with_entry(homogenous_fields(raw({0x91, 0xCB, 0x44, 0x4B, 0x1A, 0xE4, 0xD6, 0xE2,
       0xEF, 0x50}))), std::nullopt, "invalid type: floating point `1000000000000000000000.0`, expected u32"},
      {"value as small double", with_entry(homogenous_fields(raw({0x91, 0xCB, 0x3E, 0x7A, 0xD7, 0xF2, 0x9A, 0xBC,
       0xAF, 0x48}))), std::nullopt, "invalid type: floating point `0.0000001`, expected u32"},
      {"value as array", with_entry(homogenous_fields(raw({0x91, 0x90}))), std::nullopt,
       "wrong msgpack marker FixArray(0)"},
      {"value as map16", with_entry(homogenous_fields(raw({0x91, 0xDE}))), std::nullopt,
       "wrong msgpack marker Map16"},
      {"value as bin8", with_entry(homogenous_fields(raw({0x91, 0xC4}))), std::nullopt,
       "wrong msgpack marker Bin8"},
      {"value as extension", with_entry(homogenous_fields(raw({0x91, 0xD4}))), std::nullopt,
       "wrong msgpack marker FixExt1"},
      {"nodes as str8", with_entry(sparse_fields(raw({0x92}) + bin({}) + raw({0xD9}))), std::nullopt,
       "wrong msgpack marker Str8"},

      // --- refused: extents and buffers
      {"two extents", tree_of(inner_with(kContents, kMaskAll, str("extents") + raw({0x92, 1, 2}))), std::nullopt,
       "invalid length 2, expected struct UVec3"},
      {"four extents", tree_of(inner_with(kContents, kMaskAll, str("extents") + raw({0x94, 1, 2, 3, 4}))),
       std::nullopt, "array had incorrect length, expected 3"},
      {"extents from two bytes", tree_of(inner_with(kContents, kMaskAll, str("extents") + bin({1, 2}))),
       std::nullopt, "invalid length 2, expected struct UVec3"},
      {"extents as map", tree_of(inner_with(kContents, kMaskAll, str("extents") + raw({0x80}))), std::nullopt,
       "invalid type: map, expected struct UVec3"},
      {"buffer as array", with_entry(sparse_fields(raw({0x92, 0x92, 0x01, 0x02, 0x01}))), std::nullopt,
       "invalid type: sequence, expected a byte buffer"},
      {"buffer as valid string", with_entry(sparse_fields(raw({0x92}) + str("ab") + raw({0x01}))), std::nullopt,
       "invalid type: string \"ab\", expected a byte buffer"},
      {"buffer as number", with_entry(sparse_fields(raw({0x92, 0x07, 0x01}))), std::nullopt,
       "invalid type: integer `7`, expected a byte buffer"},

      // --- refused: truncation and nesting
      {"key runs past the end", raw({0x81, 0xA5, 'i', 'n'}), std::nullopt,
       "IO error while reading data: unexpected end of file"},
      {"nothing after a key", raw({0x81}) + str("inner"), std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"short number", tree_of(raw({0x81}) + str("mask") + raw({0xCD, 0x01})), std::nullopt,
       "IO error while reading data: failed to fill whole buffer"},
      {"short count", tree_of(raw({0x81}) + str("contents") + raw({0xDC, 0x00})), std::nullopt,
       "IO error while reading data: failed to fill whole buffer"},
      {"buffer longer than the input", with_entry(sparse_fields(raw({0x92, 0xC6, 0xFF, 0xFF, 0xFF, 0xFF}))),
       std::nullopt, "IO error while reading data: unexpected end of file"},
      {"huge unknown map", tree_of(raw({0x81}) + str("x") + raw({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})), std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"reserved in an unknown value", tree_of(raw({0x81}) + str("x") + raw({0x92, 0x00, 0xC1})), std::nullopt,
       "wrong msgpack marker Reserved"},
      {"one level too deep", raw({0x81}) + str("x") + nested_arrays(1023), std::nullopt,
       "depth limit exceeded"},
      {"extension one level too deep", raw({0x81}) + str("x") + Bytes(1022, 0x91) + raw({0xD4, 1, 2}),
       std::nullopt, "depth limit exceeded"},
      {"2,000 deep", raw({0x81}) + str("x") + nested_arrays(2000), std::nullopt, "depth limit exceeded"},
  };
}

// Makes one named test out of each row, so a failure points at its form and a single row can be
// run by itself.
INSTANTIATE_TEST_SUITE_P(Forms, MessagePackReaderTable, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so "63
                           // entries" becomes "63_entries". Names must also be unique: two rows
                           // whose names differ only in spaces or punctuation would clash.
                           for (char c : std::string_view(info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace voxel::compression_as
