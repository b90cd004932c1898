/*
 * Builds small MagicaVoxel files in memory, parses them through ModelParser and checks either the
 * placed voxels or the exact error. Fixture helpers assemble chunks into a byte buffer, vox_file
 * wraps that buffer as a whole file, and the parsed model is then asked for its range and for the
 * colour at chosen positions. Expected positions follow from centring: a model of size n starts at
 * minus n / 2 rounded down, so the usual 2 x 3 x 4 model starts at (-1, -1, -2). Colour words hold
 * alpha in the top byte and red in the lowest, and 0 means that no voxel is there. The order in
 * which chunks are appended matters, because a voxel chunk belongs to the size chunk before it.
 */
#include "game/generation/model/vox_reader.h"

#include <gtest/gtest.h>

#include "game/generation/model/model_fixtures.h"
#include "game/generation/model/model_parser.h"

namespace generation::map {
namespace {

using namespace fixtures;
using world::IVec3;

// One expected lookup in world positions, after centring, rotation and translation. Colour 0
// asserts that the position is empty or outside each instance, which differs from black,
// 0xFF000000.
struct Sample {
  IVec3 position;
  std::uint32_t colour;
};

// EXPECT is used because the fatal ASSERT macros need a function returning void. The error text is
// only evaluated when the check fails, so error() is not called on a successful result.
std::shared_ptr<const ModelParser> parse_ok(const Bytes& bytes) {
  auto parsed = ModelParser::parse(ModelFormat::magicavoxel, bytes);
  EXPECT_TRUE(parsed) << display(parsed.error());
  return std::move(parsed).value();
}

// Checks the box around all instances: its lowest corner and its size per axis, not its far
// corner. A box from -1 to 200 on x therefore has extent 202.
void expect_range(const ModelParser& model, IVec3 offset, IVec3 extent) {
  const world::GvoxRegionRange& r = model.range();
  EXPECT_EQ(IVec3(r.offset[0], r.offset[1], r.offset[2]), offset);
  EXPECT_EQ(IVec3(r.extent[0], r.extent[1], r.extent[2]), extent);
}

// The position is streamed into the message because all samples share one source line, which alone
// would not tell which of them failed.
void expect_samples(const ModelParser& model, const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    EXPECT_EQ(model.sample(s.position), s.colour) << world::to_string(s.position);
  }
}

TEST(VoxReader, ThreeVoxelModelWithoutSceneGraphIsCentred) {
  const Bytes bytes = three_vox();
  // The size pins the fixture's layout: 8 bytes of magic and version, a 12-byte MAIN header, 24
  // for SIZE, 28 for XYZI with three voxels and 1036 for RGBA make 1108. The truncation cases
  // below cut this same file.
  ASSERT_EQ(bytes.size(), 1108u);
  const auto model = parse_ok(bytes);
  expect_range(*model, {-1, -1, -2}, {2, 3, 4});
  // The three voxels are model (0, 0, 0), (1, 2, 3) and (0, 1, 2), each moved by (-1, -1, -2). The
  // last three samples probe an empty cell inside the box, a cell just below it on x and one far
  // outside.
  expect_samples(*model, {{{-1, -1, -2}, 0xFF0000FFu},
                          {{0, 1, 1}, 0xFF00FF00u},
                          {{-1, 0, 0}, 0xFF000000u},  // black, but present
                          {{0, -1, -2}, 0u},
                          {{-2, -1, -2}, 0u},
                          {{5, 5, 5}, 0u}});
}

TEST(VoxReader, SceneGraphPlacesTranslatedAndRotatedInstances) {
  const Bytes bytes = scene_vox();
  ASSERT_EQ(bytes.size(), 1367u);
  const auto model = parse_ok(bytes);
  // The first instance is moved by 10 on x and covers x 9 to 10, y -1 to 1, z -2 to 1. The second
  // has its model y running along negative x and covers x -2 to 0, y -1 to 0, z 3 to 6. Their
  // union is 13 x 3 x 9.
  expect_range(*model, {-2, -1, -2}, {13, 3, 9});
  // The first three samples read the moved instance. The next three read the same voxels in the
  // turned one: model (1, 2, 3) sits 1 up on y, 2 down on x and 3 up on z from the corner voxel at
  // (0, -1, 3), giving (-2, 0, 6).
  expect_samples(*model, {{{9, -1, -2}, 0xFF0000FFu},
                          {{10, 1, 1}, 0xFF00FF00u},
                          {{9, 0, 0}, 0xFF000000u},
                          {{0, -1, 3}, 0xFF0000FFu},
                          {{-2, 0, 6}, 0xFF00FF00u},
                          {{-1, -1, 5}, 0xFF000000u},
                          {{0, 0, 3}, 0u}});
}

TEST(VoxReader, InstancesFarApartKeepOneRangeAndSampleSeparately) {
  Bytes children = three_model();
  put_bytes(children, transform_chunk(0, 1, {}));
  // Node ids tie the graph together: group 1 names transforms 2, 4 and 6, and the loop gives each
  // of them the shape with the next id, 3, 5 and 7. All three shapes use model 0.
  put_bytes(children, group_chunk(1, {2, 4, 6}));
  const char* moves[] = {"0 0 0", "100 0 0", "200 0 0"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    put_bytes(children, transform_chunk(2 + 2 * i, 3 + 2 * i, {{"_t", moves[i]}}));
    put_bytes(children, shape_chunk(3 + 2 * i, 0));
  }
  put_bytes(children, three_palette());
  const auto model = parse_ok(vox_file(children));
  expect_range(*model, {-1, -1, -2}, {202, 3, 4});
  // Position (50, -1, -2) lies inside the common range but between two instances, so the range
  // alone must not decide whether a voxel is present.
  expect_samples(*model, {{{99, -1, -2}, 0xFF0000FFu}, {{200, 1, 1}, 0xFF00FF00u}, {{50, -1, -2}, 0u}});
}

// Where instances overlap, the first in scene order that holds a voxel at a position gives its colour.
TEST(VoxReader, OverlappingInstancesFirstNonEmptyWins) {
  // Both models are 2 x 3 x 4 and have no transform above them, so their boxes coincide exactly.
  // The group itself is node 0, the root, and lists the shape of model 0 first.
  Bytes children = three_model();
  put_bytes(children, size_chunk(2, 3, 4));
  put_bytes(children, xyzi_chunk({{0, 0, 0, 2}, {1, 0, 0, 2}}));
  put_bytes(children, group_chunk(0, {1, 2}));
  put_bytes(children, shape_chunk(1, 0));
  put_bytes(children, shape_chunk(2, 1));
  put_bytes(children, three_palette());
  const auto model = parse_ok(vox_file(children));
  expect_range(*model, {-1, -1, -2}, {2, 3, 4});
  // At model (0, 0, 0) both models hold a voxel and the red of model 0 wins. At model (1, 0, 0)
  // model 0 is empty, so the lookup must go on to model 1 and find green instead of stopping at
  // the first box that contains the position.
  expect_samples(*model, {{{-1, -1, -2}, 0xFF0000FFu}, {{0, -1, -2}, 0xFF00FF00u}, {{0, 1, 1}, 0xFF00FF00u}});
}

// A copy samples through the instances that meet its range; with many of them it looks them up in a grid over the
// range. Either way every position of the range samples as the whole model does, overlaps included.
TEST(VoxReader, RangeSamplersAgreeWithTheWholeModel) {
  Bytes children = three_model();
  put_bytes(children, size_chunk(3, 2, 5));
  put_bytes(children, xyzi_chunk({{0, 0, 0, 2}, {2, 1, 4, 1}, {1, 1, 2, 255}, {2, 0, 0, 2}}));
  put_bytes(children, transform_chunk(0, 1, {}));
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t i = 0; i < 24; ++i) nodes.push_back(2 + 2 * i);
  put_bytes(children, group_chunk(1, nodes));
  // Each byte packs a signed permutation: bits 0-1 and 2-3 give the columns of the first two rows,
  // bits 4 to 6 the signs. So 4 is the identity, 17 a quarter turn, 9 a cyclic shift, 24 a
  // mirrored swap and 98 a mirrored cyclic shift. With five rotations and two alternating models,
  // 24 instances cover all ten pairs.
  const char* rotations[] = {"4", "17", "9", "24", "98"};
  for (std::uint32_t i = 0; i < 24; ++i) {
    // The casts come before the subtraction because i is unsigned: for i = 0 the x move must be
    // -6, not a wrapped large number. The moves step by 3 at most while the boxes are up to 5
    // wide, so neighbours overlap.
    const std::string move = std::to_string(static_cast<int>(i % 5) * 3 - 6) + " " + std::to_string(i % 3) + " " +
                             std::to_string(static_cast<int>(i / 3) - 4);
    put_bytes(children, transform_chunk(2 + 2 * i, 3 + 2 * i, {{"_r", rotations[i % 5]}, {"_t", move}}));
    put_bytes(children, shape_chunk(3 + 2 * i, i % 2));
  }
  put_bytes(children, three_palette());
  const auto model = parse_ok(vox_file(children));
  const world::GvoxRegionRange whole = model->range();
  // The second range lies strictly inside the first, so instances are cut at its borders. The
  // third starts below the model on every axis and ends halfway on x and z, so it includes
  // positions outside the whole range, where both ways of sampling must give 0.
  const std::vector<world::GvoxRegionRange> ranges = {
      whole,
      {{whole.offset[0] + 2, whole.offset[1] + 1, whole.offset[2] + 3},
       {whole.extent[0] - 5, whole.extent[1] - 1, whole.extent[2] - 4}},
      {{whole.offset[0] - 3, whole.offset[1] - 1, whole.offset[2] - 2},
       {whole.extent[0] / 2 + 3, whole.extent[1] + 1, whole.extent[2] / 2 + 2}},
  };
  for (const world::GvoxRegionRange& range : ranges) {
    const ModelSampler sampler = model->sampler(range);
    std::size_t present = 0, mismatches = 0;
    // The extent is cast so that the end is computed as a signed number; offsets here are
    // negative, and an unsigned comparison would end the loop at once.
    for (std::int32_t z = range.offset[2]; z < range.offset[2] + static_cast<std::int32_t>(range.extent[2]); ++z) {
      for (std::int32_t y = range.offset[1]; y < range.offset[1] + static_cast<std::int32_t>(range.extent[1]); ++y) {
        for (std::int32_t x = range.offset[0]; x < range.offset[0] + static_cast<std::int32_t>(range.extent[0]); ++x) {
          const std::uint32_t expected = model->sample({x, y, z});
          // Mismatches are counted and reported once per range, which keeps a broken sampler from
          // printing a failure for each position. Counting present voxels ensures that the
          // agreement is not merely between empty results.
          present += expected != 0;
          mismatches += sampler({x, y, z}) != expected;
        }
      }
    }
    EXPECT_GT(present, 8u);
    EXPECT_EQ(mismatches, 0u) << "range at " << range.offset[0] << " " << range.offset[1] << " " << range.offset[2];
  }
}

// A rotation with a cyclic permutation above a moved transform moves the child along the transposed permutation.
TEST(VoxReader, CyclicRotationMovesChildTranslationAlongTransposedAxes) {
  Bytes children = three_model();
  // Byte 9 gives columns 1, 2, 0, so world x, y, z read model y, z, x and the box becomes 3 x 4 x
  // 2. The child's move of 10 on x goes to axis column[0] = 1, which is y, so the box starts at 10
  // - 2 = 8 there. The plain matrix product would put the 10 on z.
  put_bytes(children, transform_chunk(0, 1, {{"_r", "9"}}));
  put_bytes(children, transform_chunk(1, 2, {{"_t", "10 0 0"}}));
  put_bytes(children, shape_chunk(2, 0));
  put_bytes(children, three_palette());
  const auto model = parse_ok(vox_file(children));
  expect_range(*model, {-1, 8, -1}, {3, 4, 2});
  expect_samples(*model, {{{-1, 8, -1}, 0xFF0000FFu}, {{1, 11, 0}, 0xFF00FF00u}});
}

// Two rotated transforms compose as the product of their matrices, and the child's translation turns with the
// parent: the parent (byte 33) swaps x and y and mirrors its second row, the child (byte 24) mirrors x and swaps y and
// z. Their mirrors cancel, leaving world (x, y, z) = model (z, x, y); the child's move (10, 20, 30) becomes
// (20, -10, 30).
TEST(VoxReader, NestedRotationsComposeAsMatrixProducts) {
  Bytes children = three_model();
  put_bytes(children, transform_chunk(0, 1, {{"_r", "33"}}));
  put_bytes(children, transform_chunk(1, 2, {{"_r", "24"}, {"_t", "10 20 30"}}));
  put_bytes(children, shape_chunk(2, 0));
  put_bytes(children, three_palette());
  const auto model = parse_ok(vox_file(children));
  // Box size (4, 2, 3) centred on (20, -10, 30).
  expect_range(*model, {18, -11, 29}, {4, 2, 3});
  // With model (x, y, z) landing at box (z, x, y), model (1, 2, 3) is box (3, 1, 2), and adding
  // the corner (18, -11, 29) gives (21, -10, 31). The three model coordinates differ, so a wrong
  // permutation shows.
  expect_samples(*model, {{{18, -11, 29}, 0xFF0000FFu},   // model (0, 0, 0)
                          {{21, -10, 31}, 0xFF00FF00u},   // model (1, 2, 3)
                          {{20, -11, 30}, 0xFF000000u},   // model (0, 1, 2)
                          {{19, -11, 29}, 0u}});
}

TEST(VoxReader, TranslationTextShortFormsRepeatTheLastNumber) {
  // The double space in the fourth text leaves an empty field, which counts as 0 and is then
  // followed by 4. In the last one, number reading stops at the x and keeps -7. Empty text gives
  // no movement at all.
  for (const auto& [text, centre] : std::vector<std::pair<std::string, IVec3>>{
           {"5", {5, 5, 5}}, {"1 2", {1, 2, 2}}, {"", {0, 0, 0}}, {"3  4", {3, 0, 4}}, {"-7x 8 9", {-7, 8, 9}}}) {
    Bytes children = three_model();
    put_bytes(children, transform_chunk(0, 1, {{"_t", text}}));
    put_bytes(children, shape_chunk(1, 0));
    const auto model = parse_ok(vox_file(children));
    // Only the range is checked, since a translation moves the box as a whole; subtracting half
    // the size from the expected centre gives its corner.
    expect_range(*model, centre + IVec3(-1, -1, -2), {2, 3, 4});
  }
}

TEST(VoxReader, VoxelRecordsAndPalettes) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Sample> samples;
  };
  Bytes no_palette = three_model();
  Bytes duplicates = size_chunk(2, 3, 4);
  // The first position gets index 1 and then 2, so it ends green. The second gets 1 and then 0, so
  // it ends empty even though a voxel was recorded there earlier.
  put_bytes(duplicates, xyzi_chunk({{0, 0, 0, 1}, {0, 0, 0, 2}, {1, 0, 0, 1}, {1, 0, 0, 0}}));
  put_bytes(duplicates, three_palette());
  Bytes two_models = three_model();
  // This model would be centred at (0, 0, 0) if it were placed. Model 0 has no voxel at that
  // position, so a red sample there would reveal that the second model was placed too.
  put_bytes(two_models, size_chunk(1, 1, 1));
  put_bytes(two_models, xyzi_chunk({{0, 0, 0, 1}}));
  put_bytes(two_models, three_palette());
  // A model its records fill densely is kept as one byte per position; the same rules hold.
  Bytes dense = size_chunk(2, 1, 1);
  // Two cells receive four records: the first ends erased and the second goes from green to red.
  // The box starts at (-1, 0, 0), because size 1 halves to 0.
  put_bytes(dense, xyzi_chunk({{0, 0, 0, 1}, {1, 0, 0, 2}, {0, 0, 0, 0}, {1, 0, 0, 1}}));
  put_bytes(dense, three_palette());
  // A full 2 x 3 x 4 model (kept dense) whose voxel (x, y, z) has index 1 + x + 2y + 6z: the standard palette gives
  // every index its own colour, so a position read from the wrong place shows.
  std::vector<std::array<std::uint8_t, 4>> full;
  for (std::uint8_t z = 0; z < 4; ++z) {
    for (std::uint8_t y = 0; y < 3; ++y) {
      for (std::uint8_t x = 0; x < 2; ++x) full.push_back({x, y, z, static_cast<std::uint8_t>(1 + x + 2 * y + 6 * z)});
    }
  }
  Bytes dense_box = size_chunk(2, 3, 4);
  put_bytes(dense_box, xyzi_chunk(full));
  // A sparse model whose voxels outnumber its (y, z) rows: found through a row table, in unsorted file order.
  Bytes rows = size_chunk(256, 2, 2);
  // Seven records leave four voxels in four rows, after one erasure and one overwrite. With the
  // corner at (-128, -1, -1), model (200, 1, 1) is read at (72, 0, 0). The two empty samples at
  // the end probe x 6, next to the voxel at x 7 in the same row, and x 200 in a row of lower z, so
  // a search that leaves its row or accepts the next larger key would show.
  put_bytes(rows, xyzi_chunk({{200, 1, 1, 1}, {5, 0, 0, 2}, {5, 0, 0, 0}, {7, 1, 0, 1}, {7, 1, 0, 2}, {255, 0, 1, 1},
                              {0, 1, 1, 2}}));
  put_bytes(rows, three_palette());
  Bytes transparent = three_model();
  // Palette entry 0 belongs to colour index 1 and entry 1 to index 2. The stored alpha is replaced
  // by 255, so 0x7F010203 becomes 0xFF010203; with alpha 0 kept, the first voxel would be word 0
  // and count as empty.
  put_bytes(transparent, rgba_chunk({0x00000000u, 0x7F010203u}));
  const std::vector<Case> cases = {
      // The standard palette: index 1 white, 2 (255, 255, 204), 255 the darkest grey.
      {"no palette", vox_file(no_palette),
       {{{-1, -1, -2}, 0xFFFFFFFFu}, {{0, 1, 1}, 0xFFCCFFFFu}, {{-1, 0, 0}, 0xFF111111u}}},
      {"last record wins, index 0 erases", vox_file(duplicates), {{{-1, -1, -2}, 0xFF00FF00u}, {{0, -1, -2}, 0u}}},
      {"dense model", vox_file(dense), {{{-1, 0, 0}, 0u}, {{0, 0, 0}, 0xFF0000FFu}, {{1, 0, 0}, 0u}}},
      {"dense model of 2 x 3 x 4", vox_file(dense_box),
       {{{-1, -1, -2}, default_vox_colour(1)},
        {{-1, 0, 0}, default_vox_colour(15)},
        {{0, 1, 1}, default_vox_colour(24)},
        {{0, -1, 1}, default_vox_colour(20)}}},
      {"sparse model with a row table", vox_file(rows),
       {{{72, 0, 0}, 0xFF0000FFu},
        {{-123, -1, -1}, 0u},
        {{-121, 0, -1}, 0xFF00FF00u},
        {{127, -1, 0}, 0xFF0000FFu},
        {{-128, 0, 0}, 0xFF00FF00u},
        {{-122, 0, -1}, 0u},
        {{72, 0, -1}, 0u}}},
      {"without a scene graph only model 0", vox_file(two_models), {{{-1, -1, -2}, 0xFF0000FFu}, {{0, 0, 0}, 0u}}},
      {"alpha does not hide a voxel", vox_file(transparent), {{{-1, -1, -2}, 0xFF000000u}, {{0, 1, 1}, 0xFF010203u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_samples(*parse_ok(c.file), c.samples);
  }
}

// The chosen indices sit at the borders of the palette's parts: 215 is the last before the red
// ramp, and the green and blue ramps start ten and twenty indices after it begins. An offset of
// one in any of these starts changes a checked colour.
TEST(VoxReader, DefaultPaletteFollowsTheStandardRamps) {
  EXPECT_EQ(default_vox_colour(1), 0xFFFFFFFFu);
  EXPECT_EQ(default_vox_colour(215), 0xFF330000u);  // (0, 0, 51)
  EXPECT_EQ(default_vox_colour(216), 0xFF0000EEu);  // (238, 0, 0)
  EXPECT_EQ(default_vox_colour(226), 0xFF00EE00u);  // (0, 238, 0)
  EXPECT_EQ(default_vox_colour(236), 0xFFEE0000u);  // (0, 0, 238)
  EXPECT_EQ(default_vox_colour(255), 0xFF111111u);
}

// One rejected file with its full expected error. Both kind and text are compared, so rewording a
// message or changing which check comes first needs a change here too.
struct Broken {
  const char* name;
  Bytes file;
  ModelErrorKind kind;
  std::string message;
};

// Overwrites four bytes in little-endian order. The buffer is taken by value, so the caller's
// bytes stay as they were, and at + 4 must not exceed its size. Applied to Bytes(4) it makes a
// chunk content holding just one number.
Bytes with_u32(Bytes bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return bytes;
}

// Writes the transform node's fields in file order: id 0, attributes, child 1, reserved id, layer
// 0, frame count and frame attributes. The first dictionary is passed as raw bytes so that it can
// be malformed; Bytes(4) is a pair count of 0. At most one frame dictionary is written, so frames
// should be 0 or 1.
Bytes transform_with(std::uint32_t reserved, std::uint32_t frames, const Bytes& node_dict) {
  Bytes content;
  put_u32(content, 0);
  put_bytes(content, node_dict);
  put_u32(content, 1);
  put_u32(content, reserved);
  put_u32(content, 0);
  put_u32(content, frames);
  if (frames != 0) put_dict(content, {});
  return chunk("nTRN", content);
}

// Puts the nodes behind a valid model, so that a failure comes from the scene graph and not from a
// lack of voxels.
Bytes with_scene(const std::vector<Bytes>& nodes) {
  Bytes children = three_model();
  for (const Bytes& node : nodes) put_bytes(children, node);
  return vox_file(children);
}

TEST(VoxReader, BrokenFilesGiveErrorsNeverStops) {
  constexpr auto invalid = ModelErrorKind::parse_adapter_invalid_input;
  const std::string past_end = "Input index out-of-range.";
  Bytes too_many_pairs;
  // The count stands alone with no pairs after it. The expected dictionary error means that the
  // count itself must be refused.
  put_u32(too_many_pairs, 257);
  Bytes too_much_text;
  // One pair carries 4200 characters in total, so key and value count together against the text
  // limit.
  put_dict(too_much_text, {{std::string(3000, 'a'), std::string(1200, 'b')}});
  Bytes bad_voxel = size_chunk(2, 3, 4);
  put_bytes(bad_voxel, xyzi_chunk({{5, 5, 5, 1}}));
  Bytes one_bad_axis = size_chunk(2, 3, 4);
  // Only y is out of range, and it equals the size. A check on the flattened position alone would
  // accept it: (0 * 3 + 3) * 2 + 0 = 6 is also the place of voxel (0, 0, 1).
  put_bytes(one_bad_axis, xyzi_chunk({{0, 3, 0, 1}}));
  Bytes huge_count = size_chunk(2, 3, 4);
  // At four bytes per record, 0x40000000 records take 2^32 bytes, which wraps to 0 in 32-bit
  // arithmetic. The count has to be compared with the bytes left without that wrap, and before any
  // memory is reserved for it.
  put_bytes(huge_count, chunk("XYZI", with_u32(Bytes(4), 0, 0x40000000u)));
  Bytes huge_group;
  put_u32(huge_group, 1);
  put_dict(huge_group, {});
  // The child count promises almost 2^32 ids with none following, so the expected result is the
  // end-of-input error, not an allocation of that size.
  put_u32(huge_group, 0xFFFFFFFFu);
  Bytes zero_models;
  put_u32(zero_models, 1);
  put_dict(zero_models, {});
  put_u32(zero_models, 0);
  Bytes layer;
  put_u32(layer, 0);
  put_dict(layer, {});
  // The reserved field of a layer must be 0xFFFFFFFF; here it is 0 while the rest of the chunk is
  // well formed.
  put_u32(layer, 0);
  Bytes xyzi_first = xyzi_chunk({{0, 0, 0, 1}});
  put_bytes(xyzi_first, size_chunk(2, 3, 4));
  Bytes zero_size = size_chunk(2, 0, 4);
  put_bytes(zero_size, xyzi_chunk({{0, 0, 0, 1}}));
  Bytes second_xyzi = three_model();
  // A size chunk serves one voxel chunk only, so this second one has no size left and gives the
  // same error as one that comes first.
  put_bytes(second_xyzi, xyzi_chunk({{0, 0, 0, 1}}));
  Bytes pack_first;
  put_text(pack_first, "VOX ");
  put_u32(pack_first, 150);
  put_bytes(pack_first, chunk("PACK", with_u32(Bytes(4), 0, 1)));

  const Bytes three = three_vox();
  // Each file breaks one rule. Reaching a node twice is an error even without a cycle, as in the
  // shared subtree, because repeated sharing could multiply instances far beyond the file's size.
  // In the last case the box starts at 2147483646 and is 2 wide: its last voxel still fits in 32
  // bits, but its exclusive end, 2147483648, does not.
  const std::vector<Broken> cases = {
      {"empty file", {}, ModelErrorKind::invalid_parameter, past_end},
      {"version 151", with_u32(three_vox(), 4, 151), invalid,
       "either bad magicavoxel header, or unsupported magicavoxel version"},
      {"bad magic", with_u32(three_vox(), 0, 0x20584F57u), invalid,
       "either bad magicavoxel header, or unsupported magicavoxel version"},
      {"first chunk not MAIN", pack_first, invalid, "the first magicavoxel chunk must be the main chunk"},
      {"truncated to 60 bytes", Bytes(three.begin(), three.begin() + 60),
       ModelErrorKind::invalid_parameter, past_end},
      {"MAIN children past the end", Bytes(three.begin(), three.end() - 4),
       ModelErrorKind::invalid_parameter, past_end},
      {"XYZI before SIZE", vox_file(xyzi_first), invalid, "expected a SIZE chunk before XYZI chunk"},
      {"XYZI for a model with a zero size", vox_file(zero_size), invalid, "expected a SIZE chunk before XYZI chunk"},
      {"second XYZI for one model", vox_file(second_xyzi), invalid, "expected a SIZE chunk before XYZI chunk"},
      {"only RGBA", vox_file(three_palette()), ModelErrorKind::parse_adapter,
       "Somehow there were no scene nodes parsed from this model."},
      {"voxel outside its model", vox_file(bad_voxel), invalid, "invalid data in XYZI chunk"},
      {"voxel outside on one axis", vox_file(one_bad_axis), invalid, "invalid data in XYZI chunk"},
      {"voxel count past the end", vox_file(huge_count), ModelErrorKind::invalid_parameter, past_end},
      {"SIZE of 8 bytes", vox_file(chunk("SIZE", Bytes(8))), invalid, "unexpected chunk size for SIZE chunk"},
      {"SIZE with children", vox_file(chunk("SIZE", Bytes(12), 4)), invalid, "unexpected chunk size for SIZE chunk"},
      {"RGBA of 1020 bytes", vox_file(chunk("RGBA", Bytes(1020))), invalid, "unexpected chunk size for RGBA chunk"},
      {"IMAP of 255 bytes", vox_file(chunk("IMAP", Bytes(255))), invalid, "unexpected chunk size for IMAP chunk"},
      {"MATT of 12 bytes", vox_file(chunk("MATT", Bytes(12))), invalid, "unexpected chunk size for MATT chunk"},
      {"LAYR reserved 0", vox_file(chunk("LAYR", layer)), invalid, "unexpected value for reserved_id in LAYR chunk"},
      {"LAYR dictionary too large", vox_file(chunk("LAYR", with_u32(Bytes(8), 4, 257))), invalid,
       "failed to read dictionary in LAYR chunk"},
      {"MATL dictionary too large", vox_file(chunk("MATL", with_u32(Bytes(8), 4, 257))), invalid,
       "failed to read dictionary in MATL chunk"},
      {"nTRN reserved 0", with_scene({transform_with(0, 1, Bytes(4))}), invalid,
       "unexpected values for reserved_id in nTRN chunk"},
      {"nTRN without frames", with_scene({transform_with(0xFFFFFFFFu, 0, Bytes(4))}), invalid,
       "must have at least 1 frame in nTRN chunk"},
      {"nTRN with 257 pairs", with_scene({transform_with(0xFFFFFFFFu, 1, too_many_pairs)}), invalid,
       "failed to read nTRN dictionary"},
      {"nTRN text over budget", with_scene({transform_with(0xFFFFFFFFu, 1, too_much_text)}), invalid,
       "failed to read nTRN dictionary"},
      {"nGRP child count past the end", with_scene({chunk("nGRP", huge_group)}), ModelErrorKind::invalid_parameter,
       past_end},
      {"nSHP without models", with_scene({chunk("nSHP", zero_models)}), invalid,
       "must have at least 1 frame in nSHP chunk"},
      {"rotation with a repeated column", with_scene({transform_chunk(0, 1, {{"_r", "0"}}), shape_chunk(1, 0)}),
       invalid, "invalid rotation in nTRN chunk"},
      {"rotation with column 3", with_scene({transform_chunk(0, 1, {{"_r", "7"}}), shape_chunk(1, 0)}), invalid,
       "invalid rotation in nTRN chunk"},
      {"no node 0", with_scene({transform_chunk(1, 2, {}), shape_chunk(2, 0)}), invalid,
       "scene graph refers to a missing node"},
      {"missing child", with_scene({transform_chunk(0, 9, {})}), invalid, "scene graph refers to a missing node"},
      {"cycle", with_scene({transform_chunk(0, 1, {}), group_chunk(1, {0})}), invalid,
       "scene graph reaches a node twice"},
      {"shared subtree", with_scene({group_chunk(0, {1, 1}), shape_chunk(1, 0)}), invalid,
       "scene graph reaches a node twice"},
      {"node id twice", with_scene({group_chunk(0, {}), group_chunk(0, {})}), invalid,
       "scene node id defined twice"},
      {"missing model", with_scene({shape_chunk(0, 1)}), invalid, "scene graph refers to a missing model"},
      {"no shape in the scene", with_scene({transform_chunk(0, 1, {}), group_chunk(1, {})}), invalid,
       "the scene graph places no model"},
      {"instance past the 32-bit end", with_scene({transform_chunk(0, 1, {{"_t", "2147483647 0 0"}}), shape_chunk(1, 0)}),
       invalid, "a model instance leaves the 32-bit coordinate range"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ModelParser::parse(ModelFormat::magicavoxel, c.file);
    // This check must be fatal, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), (ModelError{c.kind, c.message}));
  }
}

// Unknown chunks are passed over by their content size, trailing bytes after MAIN's children are ignored, an empty
// XYZI is passed over by its content size too, and a node's children are met as the next chunks of the flat walk.
TEST(VoxReader, WalkSkipsUnknownChunksAndTrailingBytes) {
  Bytes children = chunk("NOTE", Bytes(10, 0xAB));
  put_bytes(children, three_model());
  put_bytes(children, chunk("rOBJ", Bytes(3, 0x01)));
  put_bytes(children, size_chunk(1, 1, 1));
  // The voxel count is 0 but the content is 12 bytes long. Moving on by the 4 bytes of the count
  // would leave the walk inside the chunk, and the next 8 bytes would be taken for a chunk header.
  put_bytes(children, chunk("XYZI", Bytes(12, 0)));
  put_bytes(children, three_palette());
  Bytes file = vox_file(children);
  // These bytes lie beyond the children size that MAIN declares. Seven are too few for a 12-byte
  // chunk header, so a walk running to the end of the file would fail here.
  put_bytes(file, Bytes(7, 0xFF));
  const auto model = parse_ok(file);
  // Red and green prove that the palette after the skipped chunks was found; with the standard
  // palette the first voxel would be white.
  expect_samples(*model, {{{-1, -1, -2}, 0xFF0000FFu}, {{0, 1, 1}, 0xFF00FF00u}});
}

}  // namespace
}  // namespace generation::map
