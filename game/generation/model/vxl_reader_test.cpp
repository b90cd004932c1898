#include "game/generation/model/vxl_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "game/generation/model/model_fixtures.h"
#include "game/generation/model/model_parser.h"

namespace generation::map {
namespace {

using namespace fixtures;
using world::IVec3;

TEST(VxlReader, TinyMapSamplesColoursInteriorAndAir) {
  const Bytes bytes = tiny_vxl();
  ASSERT_EQ(bytes.size(), 2097176u);
  auto parsed = ModelParser::parse(ModelFormat::voxlap, bytes);
  ASSERT_TRUE(parsed) << display(parsed.error());
  const ModelParser& model = **parsed;
  const world::GvoxRegionRange& r = model.range();
  EXPECT_EQ(IVec3(r.offset[0], r.offset[1], r.offset[2]), IVec3(0));
  EXPECT_EQ(IVec3(r.extent[0], r.extent[1], r.extent[2]), IVec3(512, 512, 64));

  const std::uint32_t earth = VXL_INTERIOR_COLOUR;
  const std::vector<std::pair<IVec3, std::uint32_t>> samples = {
      {{0, 511, 53}, 0xFF112233u},  // column (0, 0), top run z 10
      {{0, 511, 52}, 0xFF445566u},  // z 11
      {{0, 511, 34}, 0xFF778899u},  // bottom run, z 29
      {{0, 511, 23}, 0xFFAABBCCu},  // second span's top, z 40
      {{0, 511, 43}, earth},        // z 20, solid without colour
      {{0, 511, 13}, earth},        // z 50, below the surface
      {{0, 511, 58}, 0u},           // z 5, air
      {{0, 511, 28}, 0u},           // z 35, air between spans
      {{1, 511, 13}, 0xFF000000u},  // black but coloured: stays visible
      {{1, 511, 12}, earth},
      {{5, 509, 43}, 0xFF010203u},
      {{5, 509, 42}, 0xFF050607u},
      {{5, 509, 41}, 0xFF090A0Bu},
      {{5, 509, 40}, earth},
      {{5, 509, 44}, 0u},
      {{7, 7, 0}, 0xFF804020u},  // default column, z 63
      {{7, 7, 1}, 0u},
      {{-1, 0, 0}, 0u},
      {{600, 0, 0}, 0u},
      {{0, -1, 0}, 0u},
      {{0, 0, 64}, 0u},
  };
  for (const auto& [p, colour] : samples) EXPECT_EQ(model.sample(p), colour) << world::to_string(p);
}

// Span forms that are odd but well defined: an empty top run, runs below the map's 64 voxels (dropped) and a
// bottom run that overlaps the top run (the later write wins). Bytes after the last column are ignored.
TEST(VxlReader, OddButDefinedSpans) {
  Bytes file = vxl_file([](std::uint32_t x, std::uint32_t y) -> Bytes {
    if (x == 0 && y == 0) return {0x00, 0x0A, 0x09, 0x00};                              // no colour, air above 10
    if (x == 1 && y == 0) return {0x00, 0x3F, 0x40, 0x00, 1, 2, 3, 0, 4, 5, 6, 0};      // z 63 and 64
    if (x == 2 && y == 0) {
      // Top run z 10, then one bottom colour ending at the next span's air start 11: it overwrites z 10.
      return {0x03, 0x0A, 0x0A, 0x00, 1, 1, 1, 0, 2, 2, 2, 0, 0x00, 0x20, 0x20, 0x0B, 3, 3, 3, 0};
    }
    return default_vxl_column();
  });
  put_bytes(file, Bytes(13, 0xEE));
  auto parsed = ModelParser::parse(ModelFormat::voxlap, file);
  ASSERT_TRUE(parsed) << display(parsed.error());
  const ModelParser& model = **parsed;
  EXPECT_EQ(model.sample({0, 511, 54}), 0u);  // z 9: air down to the empty top run
  EXPECT_EQ(model.sample({0, 511, 53}), VXL_INTERIOR_COLOUR);  // z 10: solid from there down
  EXPECT_EQ(model.sample({1, 511, 0}), 0xFF010203u);
  EXPECT_EQ(model.sample({2, 511, 53}), 0xFF020202u);
  EXPECT_EQ(model.sample({2, 511, 31}), 0xFF030303u);
}

// A column of one or two spans with short runs at random heights (the second's top run sometimes in the first's
// air), its colours from three records (one of them the interior's colour), or all air.
Bytes random_column(std::mt19937& rng) {
  const Bytes records[3] = {{0x2E, 0x4A, 0x66, 0x7F}, {1, 2, 3, 0}, {9, 9, 9, 0}};
  const auto colours = [&](Bytes& out, int n) {
    for (int i = 0; i < n; ++i) put_bytes(out, records[rng() % 3]);
  };
  if (rng() % 6 == 0) return {0x00, 0x40, 0x3F, 0x00};
  const auto s = static_cast<std::uint8_t>(rng() % 64);
  const int top = s == 0 ? 1 + static_cast<int>(rng() % 3) : static_cast<int>(rng() % 4);
  const auto e = static_cast<std::uint8_t>(s + top - 1);
  Bytes out;
  if (rng() % 2 == 0) {
    out = {0x00, s, e, 0x00};
    colours(out, top);
    return out;
  }
  const int bottom = static_cast<int>(rng() % 3);
  const auto air = static_cast<std::uint8_t>(std::min(63, s + top + bottom + static_cast<int>(rng() % 8)));
  // Now and then the second span's top run lies in the first span's air: coloured voxels that are not solid.
  const auto s2 = static_cast<std::uint8_t>(rng() % 3 == 0 && s > 0 ? rng() % s : air + rng() % 4);
  const int top2 = 1 + static_cast<int>(rng() % 3);
  out = {static_cast<std::uint8_t>(1 + top + bottom), s, e, 0x00};
  colours(out, top + bottom);
  put_bytes(out, {0x00, s2, static_cast<std::uint8_t>(s2 + top2 - 1), air});
  colours(out, top2);
  return out;
}

// The answers for whole boxes are what sampling each position gives: the one word they all sample or nothing, and
// whether all are solid, for boxes inside, across and outside the map's edges.
TEST(VxlReader, BoxAnswersMatchSamplingEachPosition) {
  std::mt19937 rng(5);
  constexpr std::uint32_t kX = 6, kY = 5;
  Bytes file;
  for (std::uint32_t i = 0; i < kX * kY; ++i) put_bytes(file, random_column(rng));
  auto map = read_vxl(file, kX, kY);
  ASSERT_TRUE(map) << display(map.error());
  std::size_t uniform = 0, solid = 0;
  for (int round = 0; round < 20000; ++round) {
    IVec3 lo, hi;
    const int size[3] = {kX, kY, 64};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::uniform_int_distribution<int>(-2, size[a] + 1)(rng);
      hi[a] = lo[a] + std::uniform_int_distribution<int>(0, a == 2 ? 12 : 3)(rng);
    }
    std::optional<std::uint32_t> word;
    bool same = true, all_solid = true;
    for (int z = lo.z; z <= hi.z; ++z) {
      for (int y = lo.y; y <= hi.y; ++y) {
        for (int x = lo.x; x <= hi.x; ++x) {
          const std::uint32_t here = map->sample({x, y, z});
          same = same && (!word || *word == here);
          word = here;
          all_solid = all_solid && here != 0;
        }
      }
    }
    SCOPED_TRACE(world::to_string(lo) + " to " + world::to_string(hi));
    ASSERT_EQ(map->uniform_word(lo, hi), same ? word : std::nullopt);
    ASSERT_EQ(map->all_solid(lo, hi), all_solid);
    uniform += same && *word != 0;
    solid += all_solid;
  }
  // Enough of the boxes were solid, and solid with one word, for the answers to be worth checking.
  EXPECT_GT(uniform, 200u);
  EXPECT_GT(solid, 200u);
}

TEST(VxlReader, BrokenMapsGiveErrors) {
  const ModelError past_end{ModelErrorKind::invalid_parameter, "Input index out-of-range."};
  const Bytes tiny = tiny_vxl();
  const auto with_first_column = [](Bytes column) {
    return vxl_file([&](std::uint32_t x, std::uint32_t y) { return x == 0 && y == 0 ? column : default_vxl_column(); });
  };
  const std::vector<std::tuple<const char*, Bytes, ModelError>> cases = {
      {"empty", {}, past_end},
      {"ends at a column boundary", Bytes(tiny.begin(), tiny.begin() + 24 + 8 * 511), past_end},
      {"ends inside a span's next header", Bytes(tiny.begin(), tiny.begin() + 8), past_end},
      {"one byte short", Bytes(tiny.begin(), tiny.end() - 1), past_end},
      {"top run ends before it starts", with_first_column({0x00, 0x0A, 0x05, 0x00}),
       invalid_input("a vxl span's top run ends before it starts")},
      {"span shorter than its top run", with_first_column({0x01, 0x0A, 0x0B, 0x00, 1, 1, 1, 0, 2, 2, 2, 0, 0, 0, 0, 0}),
       invalid_input("a vxl span is shorter than its top run")},
      {"bottom run above the column", with_first_column({0x03, 0x0A, 0x0A, 0x00, 1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0,
                                                         0x00, 0x20, 0x1F, 0x01}),
       invalid_input("a vxl span's bottom run starts above the column")},
  };
  for (const auto& [name, file, error] : cases) {
    SCOPED_TRACE(name);
    auto parsed = ModelParser::parse(ModelFormat::voxlap, file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace generation::map
