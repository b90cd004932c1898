/*
 * Checks that regions of model files are copied correctly into brick trees, both through recorded
 * commands and by calling write_model_region directly. loader_of decodes fixture bytes and
 * copy_through_command runs one region's command from recording to completion. The trees are then
 * compared with hand-picked voxels, with the model sampled at each tree voxel's corner, or with a
 * slow voxel-by-voxel copy. The remaining tests pin the normals at cut faces, the log line of a
 * failed copy, the numbers region_copy derives, and the errors reported for unreadable files.
 */
#include "game/generation/model/gvox_map_loader.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/log.h"
#include "game/generation/model/model_fixtures.h"
#include "game/voxel/brick/packed_voxel.h"
#include "game/voxel/brick/region_write.h"
#include "game/voxel/testing/trees.h"
#include "kestrine/test_support.h"

namespace generation::map {
namespace {

using namespace fixtures;
using voxel::brick::BrickTree;
using world::IAxisAlignedBoundingBox;
using world::IVec3;

// For files that are expected to decode: a refusal fails the test with the error's text, but
// EXPECT does not return, so value() is still called afterwards.
GvoxMapLoader loader_of(const Bytes& file, bool swap_yz = false, std::uint8_t scale_shift = 0,
                        ModelFormat format = ModelFormat::magicavoxel) {
  auto loader = GvoxMapLoader::create(format, file, swap_yz, scale_shift);
  EXPECT_TRUE(loader) << display(loader.error());
  return std::move(loader).value();
}

// Runs "Copy map region" for one key on a fresh tree and gives the tree back.
BrickTree copy_through_command(const GvoxMapLoader& loader, const IVec3& position, std::uint8_t lod) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
  const kestrine::View<BrickTree> view = object.view<BrickTree>();
  std::optional<CopyMapRegion> copy = loader.region_copy(view, position, lod);
  EXPECT_TRUE(copy);
  kestrine::CommandBuffer buffer("Generate map regions");
  record_copy_map_region(buffer, std::move(*copy));
  // The read is recorded behind the copy in the same buffer and over the same view, so the mapping
  // shows the tree after the copy.
  std::optional mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(view));
  const kestrine::Submission submission = context.submit(std::move(buffer));
  BrickTree tree;
  {
    const kestrine::Ref<BrickTree> result = context.wait_mapping(*mapping);
    tree = *result;
  }
  // The Ref ended with the inner scope and the mapping ends here, so neither is still held when
  // run_ready runs and completion is checked.
  mapping.reset();
  kestrine::testing::run_ready(context);
  EXPECT_TRUE(context.is_complete(submission));
  return tree;
}

// Counts by comparing with an empty tree, so a voxel counts whatever its colour or normal.
std::size_t voxel_count(const BrickTree& tree) { return voxel::testkit::differences(tree, BrickTree()).size(); }

// Every tree voxel holds the model's colour at its world minimum corner, with substance 5; all others are empty.
void expect_tree_holds_model(const BrickTree& tree, const GvoxMapLoader& loader, const IVec3& position,
                             std::uint8_t lod) {
  // Needs a level of 8 or more; below that the shift would be negative. CopyCases leaves such
  // levels out before calling.
  const int shift = lod - 8;
  const voxel::brick::ImportSettings settings{loader.swap_yz, loader.scale_shift, static_cast<std::uint8_t>(shift)};
  auto model_box = IAxisAlignedBoundingBox::from_gvox_region(loader.parser->range(), loader.swap_yz,
                                                             loader.scale_shift);
  ASSERT_TRUE(model_box);
  std::size_t expected = 0;
  IVec3 lo, hi;
  // Turns the model's world box into a range of tree voxels, rounding outwards to every voxel it
  // touches. The maximum is exclusive, so the last voxel is found from max - 1 and then one is
  // added. With x from -1 to 1, position -512 and shift 1, lo is 511 >> 1 = 255 and hi is (512 >>
  // 1) + 1 = 257, clamped to 256. Tree voxel 255 starts at world -2, outside the model, which is
  // why a colour inside the range can still be 0.
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::clamp((model_box->min[i] - position[i]) >> shift, 0, 256);
    hi[i] = std::clamp(((model_box->max[i] - 1 - position[i]) >> shift) + 1, 0, 256);
  }
  for (int z = lo.z; z < hi.z; ++z) {
    for (int y = lo.y; y < hi.y; ++y) {
      for (int x = lo.x; x < hi.x; ++x) {
        const IVec3 world = position + (IVec3(x, y, z) << shift);
        const std::uint32_t colour = loader.parser->sample(voxel::brick::model_position(world, settings));
        const std::uint32_t voxel = tree.voxel(x, y, z);
        if (colour == 0) {
          ASSERT_EQ(voxel, 0u) << x << " " << y << " " << z;
          continue;
        }
        ++expected;
        // The mask drops bits 12 to 23 and bit 31, so colour and substance are compared here and
        // normals are not; FacesAtTheClipBoxGetOutwardNormals compares whole words.
        ASSERT_EQ(voxel & 0x7F000FFFu, voxel::brick::import_color(colour) | 5u << 24) << x << " " << y << " " << z;
      }
    }
  }
  // The loop looks only inside the model's range. Equal totals prove that nothing was written
  // outside it.
  EXPECT_EQ(voxel_count(tree), expected);
}

TEST(GvoxMapLoader, CopyCases) {
  struct Spot {
    IVec3 voxel;
    std::uint32_t colour;  // the model's colour word there, 0 for empty
  };
  struct Case {
    const char* name;
    Bytes file;
    bool swap_yz;
    std::uint8_t scale_shift;
    IVec3 position;
    std::uint8_t lod;
    // The expected number of filled voxels, compared only for magicavoxel files; the 0 in the vxl
    // and gvox rows is not a claim that their trees are empty.
    std::size_t voxels;
    std::vector<Spot> spots;
  };
  const std::uint32_t red = 0xFF0000FFu, green = 0xFF00FF00u;
  // Three instances along x at 0, 100 and 200.
  Bytes row = three_model();
  // Node 0 is the root transform over group 1, whose children 2, 4 and 6 are transforms. The loop
  // gives them the shapes 3, 5 and 7, all showing model 0, so one model appears three times.
  put_bytes(row, transform_chunk(0, 1, {}));
  put_bytes(row, group_chunk(1, {2, 4, 6}));
  const char* moves[] = {"0 0 0", "100 0 0", "200 0 0"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    put_bytes(row, transform_chunk(2 + 2 * i, 3 + 2 * i, {{"_t", moves[i]}}));
    put_bytes(row, shape_chunk(3 + 2 * i, 0));
  }
  put_bytes(row, three_palette());
  // Spots are in tree voxels: world position minus region position, shifted right by the level
  // shift. The red voxel at world (-1, -1, -2) is therefore at (255, 255, 254) for a region at
  // -256. In the row of instances it moves to x 99 and 199, while the unmoved instance's red voxel
  // stays at x -1, outside a region starting at x 0. At scale 5 it covers world x -32 to -1 and z
  // -64 to -33, which gives tree x 224 to 255 and z 192 to 223.
  const std::vector<Case> cases = {
      {"whole model", three_vox(), false, 0, IVec3(-256), 8, 1, {{{255, 255, 254}, red}, {{255, 0, 0}, 0}}},
      {"clipped at the destination's minimum", three_vox(), false, 0, IVec3(0), 8, 1, {{{0, 1, 1}, green}}},
      {"swap y and z", three_vox(), true, 0, IVec3(-256), 8, 1, {{{255, 254, 255}, red}, {{255, 255, 254}, 0}}},
      {"scale 5 fills 32^3", three_vox(), false, 5, IVec3(-256), 8, 32 * 32 * 32,
       {{{224, 224, 192}, red}, {{255, 255, 223}, red}, {{255, 255, 224}, 0}, {{223, 224, 192}, 0}}},
      {"level shift 1 samples each voxel's minimum corner", scene_vox(), false, 0, IVec3(-512, 0, 0), 9, 1,
       {{{255, 0, 3}, green}}},
      {"voxels between the samples are skipped", three_vox(), false, 0, IVec3(-512), 9, 0, {}},
      {"instances of a scene in one region", vox_file(row), false, 0, IVec3(0, -256, -256), 8, 2,
       {{{99, 255, 254}, red}, {{199, 255, 254}, red}, {{100, 255, 254}, 0}}},
      {"level 30: a tree voxel spans 2^22 world voxels", cube_vox(8), false, 0, IVec3(0), 30, 1,
       {{{0, 0, 0}, default_vox_colour(5)}, {{1, 0, 0}, 0}}},
      {"level below 8 leaves the tree empty", three_vox(), false, 0, IVec3(0), 7, 0, {}},
      {"destination outside the model", three_vox(), false, 0, IVec3(256, 0, 0), 8, 0, {}},
      {"vxl map, swapped so that y is up", tiny_vxl(), true, 0, IVec3(0, 0, 256), 8, 0,
       {{{7, 0, 0}, 0xFF804020u},
        {{5, 43, 253}, 0xFF010203u},
        {{0, 43, 255}, VXL_INTERIOR_COLOUR},
        {{0, 58, 255}, 0},
        {{7, 1, 0}, 0}}},
      {"gvox volume", tiny_gvox(), false, 0, IVec3(-256, 0, 0), 8, 0, {{{250, 0, 2}, 0xFFFFFFFFu}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has no format column: it follows from the file's bytes, and a file equal to
    // neither the vxl nor the gvox fixture is read as magicavoxel.
    const ModelFormat format = c.file == tiny_vxl()    ? ModelFormat::voxlap
                               : c.file == tiny_gvox() ? ModelFormat::gvox_palette
                                                       : ModelFormat::magicavoxel;
    const GvoxMapLoader loader = loader_of(c.file, c.swap_yz, c.scale_shift, format);
    const BrickTree tree = copy_through_command(loader, c.position, c.lod);
    for (const Spot& spot : c.spots) {
      const std::uint32_t voxel = tree.voxel(spot.voxel.x, spot.voxel.y, spot.voxel.z);
      if (spot.colour == 0) {
        EXPECT_EQ(voxel, 0u) << world::to_string(spot.voxel);
      } else {
        EXPECT_EQ(voxel & 0x7F000FFFu, voxel::brick::import_color(spot.colour) | 5u << 24)
            << world::to_string(spot.voxel);
      }
    }
    // The destination box is empty here, so even a model at the origin leaves no voxel. Moving on
    // also keeps a negative shift out of expect_tree_holds_model.
    if (c.lod < 8) {
      EXPECT_EQ(voxel_count(tree), 0u);
      continue;
    }
    if (format == ModelFormat::magicavoxel) {
      EXPECT_EQ(voxel_count(tree), c.voxels);
    }
    // The vxl map is checked only at its spots here; CopiesMatchSamplingEveryVoxel compares whole
    // regions of such maps.
    if (format != ModelFormat::voxlap) {
      expect_tree_holds_model(tree, loader, c.position, c.lod);
    }
  }
}

// The region sampled voxel by voxel, through the same clip box and origin as the copy: what the copy gave before it
// answered for whole cells and bricks of a scaled model at once.
BrickTree copied_voxel_by_voxel(const CopyMapRegion& values) {
  BrickTree tree;
  auto model_box =
      IAxisAlignedBoundingBox::from_gvox_region(values.parser->range(), values.swap_yz, values.scale_shift);
  const IAxisAlignedBoundingBox clip = model_box->intersect(values.destination_box);
  // The model does not reach this region, so the expected tree is an empty one.
  if (clip.is_empty()) return tree;
  const voxel::brick::ImportSettings settings{values.swap_yz, values.scale_shift, values.lod_shift};
  // Has only a call operator and asks the parser directly, so neither the ModelSampler nor a vxl
  // map's answers for whole boxes can influence the expected tree.
  auto model = [&](const IVec3& m) -> voxel::brick::SampleResult { return values.parser->sample(m); };
  auto sampler = [&](const IVec3& q) { return voxel::brick::sample_map_voxel(model, q, clip, settings); };
  // The origin is the region's minimum, not the clip box's, so a model that begins inside the
  // region keeps its distance from the region's edge. The destination offset is not applied, which
  // matches region_copy leaving it at zero.
  EXPECT_TRUE(
      tree.write_region(voxel::brick::ROOT_CURSOR, clip, values.destination_box.min, values.lod_shift, sampler));
  return tree;
}

// Models copied region by region hold exactly the voxels of sampling every voxel: a map of partial columns with
// colours and earth below them and the map of solid columns, y up, whose columns answer for whole cells of ground
// and air at x1 as at larger scales, and a scene of two instances (one rotated), cut by the regions' faces, at x1 too
// (where a brick's voxels share their neighbours' samples).
TEST(GvoxMapLoader, CopiesMatchSamplingEveryVoxel) {
  struct Case {
    const char* name;
    ModelFormat format;
    bool swap_yz;
    std::uint8_t scale_shift;
    std::uint8_t lod;
    std::vector<IVec3> positions;
  };
  // The eight level 8 regions that meet at the origin, each 256 wide, so a model spanning the
  // origin is cut on all three axes.
  const std::vector<IVec3> around_origin = {{-256, -256, -256}, {0, -256, -256}, {-256, 0, -256}, {0, 0, -256},
                                            {-256, -256, 0},    {0, -256, 0},    {-256, 0, 0},    {0, 0, 0}};
  const Bytes terrain = terrain_vxl();
  const Bytes solid = solid_column_vxl();
  const Case cases[] = {
      {"map x1", ModelFormat::voxlap, true, 0, 8, {{256, -128, 256}}},
      {"solid map x1, level 8", ModelFormat::voxlap, true, 0, 8, {{384, -200, 100}}},
      {"solid map x1, level 9, not swapped", ModelFormat::voxlap, false, 0, 9, {{0, 0, 0}}},
      {"solid map x1, level 10", ModelFormat::voxlap, true, 0, 10, {{-512, -512, -512}}},
      {"map x8, level 9", ModelFormat::voxlap, true, 3, 9, {{-256, 0, -256}}},
      {"map x16, a region off the key grid", ModelFormat::voxlap, true, 4, 8, {{-192, 256, -192}}},
      {"map x32, level 10", ModelFormat::voxlap, true, 5, 10, {{-768, 0, -768}}},
      {"scene x16", ModelFormat::magicavoxel, false, 4, 8, around_origin},
      {"scene x2, swapped", ModelFormat::magicavoxel, true, 1, 8, around_origin},
      {"scene x1", ModelFormat::magicavoxel, false, 0, 8, around_origin},
  };
  const kestrine::Context context = kestrine::Context::create();
  // Serves only to give region_copy a destination view. The loop writes into local trees through
  // write_model_region, and no command is submitted.
  const kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
  for (const Case& c : cases) {
    // The row's name selects the vxl file: a name that starts with "solid" takes the map of solid
    // columns, so renaming a row can change what it tests. Magicavoxel rows ignore this choice and
    // use scene_vox.
    const bool solid_map = std::string_view(c.name).starts_with("solid");
    const Bytes& map = solid_map ? solid : terrain;
    const GvoxMapLoader loader =
        loader_of(c.format == ModelFormat::voxlap ? map : scene_vox(), c.swap_yz, c.scale_shift, c.format);
    std::size_t filled = 0;
    for (const IVec3& position : c.positions) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << world::to_string(position));
      const std::optional<CopyMapRegion> values = loader.region_copy(object.view<BrickTree>(), position, c.lod);
      ASSERT_TRUE(values);
      BrickTree tree;
      ASSERT_TRUE(write_model_region(tree, *values));
      const BrickTree expected = copied_voxel_by_voxel(*values);
      EXPECT_EQ(voxel::testkit::differences(tree, expected).size(), 0u);
      EXPECT_EQ(voxel::brick::find_fault(tree), std::nullopt);
      filled += voxel_count(expected);
    }
    // Two empty trees would also match. The sum over the row's positions shows that something was
    // compared, though a single region may still be empty.
    EXPECT_NE(filled, 0u) << c.name;
  }
}

// A cube cut by the destination box: voxels on the cut take normals as if the model ended there.
TEST(GvoxMapLoader, FacesAtTheClipBoxGetOutwardNormals) {
  const GvoxMapLoader loader = loader_of(cube_vox(8));  // spans -4 to 4 on every axis
  const BrickTree tree = copy_through_command(loader, IVec3(0), 8);
  // The region starts at 0 and the cube ends at 4, so 4 voxels per axis remain.
  EXPECT_EQ(voxel_count(tree), 4u * 4 * 4);
  // Builds the whole expected word, normal bits and flag included; without a normal both stay
  // zero. With the region at 0, level 8 and no scale or swap, `v` is a tree voxel and a model
  // position at once.
  const auto expected = [&](IVec3 v, std::optional<glm::vec3> normal) {
    std::uint32_t word = voxel::brick::import_color(loader.parser->sample(v)) | 5u << 24;
    if (normal) {
      word |= voxel::brick::PackedVoxel::encode_normal(*normal) << voxel::brick::PackedVoxel::kNormalShift |
              voxel::brick::PackedVoxel::kNormalFlag;
    }
    return word;
  };
  // The cube goes on to -4, so only the cut at 0 can expose this voxel. It is open on three sides
  // and its normal points along all three.
  EXPECT_EQ(tree.voxel(0, 0, 0), expected({0, 0, 0}, glm::vec3(-1, -1, -1)));
  // All its neighbours lie between 0 and 2, inside both the cube and the clip box, so it has no
  // normal.
  EXPECT_EQ(tree.voxel(1, 1, 1), expected({1, 1, 1}, std::nullopt));
  // This is the cube's own face, since the model ends at x 4.
  EXPECT_EQ(tree.voxel(3, 1, 1), expected({3, 1, 1}, glm::vec3(1, 0, 0)));
  // Exposed by the cut at y 0 alone, so the normal has just that direction.
  EXPECT_EQ(tree.voxel(2, 0, 2), expected({2, 0, 2}, glm::vec3(0, -1, 0)));
}

TEST(GvoxMapLoader, FailedCopyLogsOnceAndCompletesTheCommand) {
  const GvoxMapLoader loader = loader_of(three_vox());
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
  const kestrine::View<BrickTree> view = object.view<BrickTree>();
  // Starts from valid values so that the destination box stays good and only the model range is
  // refused.
  CopyMapRegion copy = *loader.region_copy(view, IVec3(0), 8);
  // A model range whose world box, scaled by 32, passes the 32-bit end.
  copy.model_range = {{1 << 26, 0, 0}, {8, 8, 8}};
  // 2^26 scaled by 2^5 is 2^31, one more than a signed 32-bit integer holds. region_copy shifts
  // down a box that already fits, so it cannot give such a range and the test sets it by hand.
  copy.scale_shift = 5;

  // Has to exist before the submission, since the copy logs while it runs.
  logging::Capture capture;
  kestrine::CommandBuffer buffer("Generate map regions");
  record_copy_map_region(buffer, std::move(copy));
  std::optional mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(view));
  const kestrine::Submission submission = context.submit(std::move(buffer));
  {
    // A failed copy still releases its command context, which lets the read behind it go ahead.
    const kestrine::Ref<BrickTree> result = context.wait_mapping(*mapping);
    // The range is refused before the first voxel is written, so the tree is still empty.
    EXPECT_EQ(voxel_count(*result), 0u);
  }
  mapping.reset();
  kestrine::testing::run_ready(context);
  EXPECT_TRUE(context.is_complete(submission));
  const std::vector<logging::Line> lines = capture.lines();
  // Stops the test before lines[0] is read from an empty list, and rules out a second report of
  // the same failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (logging::Line{logging::Level::error, "generation::map",
                                     "Failed to load map region IAxisAlignedBoundingBox { min: IVec3(0, 0, 0), max: "
                                     "IVec3(256, 256, 256) }: InvalidParameter: The model region at (67108864, 0, 0) "
                                     "with extent (8, 8, 8) scaled by 2^5 leaves the 32-bit coordinate range."}));
}

TEST(GvoxMapLoader, RegionCopyValues) {
  struct Case {
    IVec3 position;
    std::uint8_t lod;
    bool swap_yz;
    std::uint8_t scale_shift;
    std::optional<IAxisAlignedBoundingBox> box;  // nothing: no command
    world::GvoxRegionRange range;
    std::uint8_t lod_shift;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // In the second row (-256, 0, 512) >> 3 is (-32, 0, 64), and exchanging y and z gives (-32, 64,
  // 0) with extent 256 >> 3 = 32. Level 10 has shift 2, so its box is 1024 wide, or 512 model
  // voxels at scale 1. Level 7 gives an empty box and a zero range, yet still a command. The
  // exclusive maximum may equal kMax; starting at kMax - 255 would put it one higher, so there is
  // no command. Level 30 from kMin spans 256 << 22 = 2^30.
  const std::vector<Case> cases = {
      {IVec3(0), 8, false, 0, IAxisAlignedBoundingBox(IVec3(0), IVec3(256)), {{0, 0, 0}, {256, 256, 256}}, 0},
      {IVec3(-256, 0, 512), 8, true, 3, IAxisAlignedBoundingBox({-256, 0, 512}, {0, 256, 768}),
       {{-32, 64, 0}, {32, 32, 32}}, 0},
      {IVec3(1024, 0, -1024), 10, false, 1, IAxisAlignedBoundingBox({1024, 0, -1024}, {2048, 1024, 0}),
       {{512, 0, -512}, {512, 512, 512}}, 2},
      {IVec3(0), 7, false, 0, IAxisAlignedBoundingBox(IVec3(0), IVec3(0)), {}, 0},
      {IVec3(kMax - 256, 0, 0), 8, false, 0, IAxisAlignedBoundingBox({kMax - 256, 0, 0}, {kMax, 256, 256}),
       {{kMax - 256, 0, 0}, {256, 256, 256}}, 0},
      {IVec3(kMax - 255, 0, 0), 8, false, 0, std::nullopt, {}, 0},
      {IVec3(kMin, 0, 0), 30, false, 0, IAxisAlignedBoundingBox({kMin, 0, 0}, {kMin + (1 << 30), 1 << 30, 1 << 30}),
       {{kMin, 0, 0}, {1u << 30, 1u << 30, 1u << 30}}, 22},
      {IVec3(0), 31, false, 0, std::nullopt, {}, 0},
  };
  const GvoxMapLoader base = loader_of(three_vox());
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
  for (const Case& c : cases) {
    SCOPED_TRACE(world::to_string(c.position) + " level " + std::to_string(c.lod));
    // The copy shares the decoded model, and the settings can be changed afterwards because
    // neither the parser nor the extent depends on them.
    GvoxMapLoader loader = base;
    loader.swap_yz = c.swap_yz;
    loader.scale_shift = c.scale_shift;
    const std::optional<CopyMapRegion> copy = loader.region_copy(object.view<BrickTree>(), c.position, c.lod);
    ASSERT_EQ(copy.has_value(), c.box.has_value());
    if (!copy) continue;
    EXPECT_EQ(copy->destination_box, *c.box);
    EXPECT_EQ(copy->model_range.offset, c.range.offset);
    EXPECT_EQ(copy->model_range.extent, c.range.extent);
    EXPECT_EQ(copy->lod_shift, c.lod_shift);
    EXPECT_EQ(copy->extent, loader.extent);
    // Compares pointers: the command shares the loader's model rather than holding a second one.
    EXPECT_EQ(copy->parser, loader.parser);
  }
}

TEST(GvoxMapLoader, CreateReportsTheExtentOrTheError) {
  const GvoxMapLoader loader = loader_of(three_vox(), true, 2);
  // Created with a swap and a scale of 4, yet the extent is in plain model voxels: a swap would
  // give a minimum of (-1, -2, -1), and scaling would multiply every number by 4.
  EXPECT_EQ(loader.extent, IAxisAlignedBoundingBox({-1, -1, -2}, {1, 2, 2}));
  EXPECT_TRUE(loader.swap_yz);
  EXPECT_EQ(loader.scale_shift, 2);
  EXPECT_EQ(loader_of(tiny_gvox(), false, 0, ModelFormat::gvox_palette).extent,
            IAxisAlignedBoundingBox({-8, 0, 2}, {16, 8, 10}));

  Bytes broken = three_vox();
  // Byte 4 is the first byte of the version number, right behind the four-byte magic, so the
  // header stays intact and only the version is refused.
  broken[4] = 151;
  auto refused = GvoxMapLoader::create(ModelFormat::magicavoxel, broken, false, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()),
            "ParseAdapterInvalidInput: either bad magicavoxel header, or unsupported magicavoxel version");
  // A .vox file read as another format is refused too.
  EXPECT_FALSE(GvoxMapLoader::create(ModelFormat::gvox_palette, three_vox(), false, 0));
  // The format argument decides how the bytes are read; create does not fall back to the format
  // the file really has.
  EXPECT_FALSE(GvoxMapLoader::create(ModelFormat::voxlap, three_vox(), false, 0));
}

// Codes -2 to -9 have names of their own. -1, the first code past the range, zero and a positive
// code all become "Unknown", and the text is kept in each case.
TEST(ModelError, KindNamesAndCodes) {
  const std::vector<std::pair<std::int32_t, const char*>> names = {
      {-1, "Unknown"},
      {-2, "InvalidParameter"},
      {-3, "InputAdapter"},
      {-4, "OutputAdapter"},
      {-5, "ParseAdapter"},
      {-6, "SerializeAdapter"},
      {-7, "ParseAdapterInvalidInput"},
      {-8, "ParseAdapterRequestedChannelNotPresent"},
      {-9, "SerializeAdapterUnrepresentableData"},
      {-10, "Unknown"},
      {0, "Unknown"},
      {3, "Unknown"},
  };
  for (const auto& [code, name] : names) {
    EXPECT_EQ(display(ModelError::from_code(code, "text")), std::string(name) + ": text") << code;
  }
}

}  // namespace
}  // namespace generation::map
