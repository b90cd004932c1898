// Building the hosted world's generator from the menu's choice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "game/client/graphics/main_menu/world_source.h"
#include "game/generation/model/model_fixtures.h"
#include "game/lab/builtin_model.h"

namespace main_menu {
namespace {

namespace fixtures = generation::map::fixtures;
using generation_manager::TerrainGenerator;

FileBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}
WorldSource file_source(std::string format, FileBytes bytes) {
  return WorldSource{WorldSource::LoadFile{std::move(format), std::move(bytes)}};
}
// Keeps the first size bytes. A size beyond the end would pad with zeros instead of cutting, so
// callers pass less than the fixture's length.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}
// Makes a copy in a vector, the form that cut() and share() take.
std::vector<std::uint8_t> builtin_bytes() {
  const auto bytes = lab::builtin_model_bytes();
  return {bytes.begin(), bytes.end()};
}

// The built-in world and its own bytes passed as a bricktree file both give mode 3, while the
// three model formats share one loader and give mode 4.
TEST(BuildGenerator, EachFormatGivesItsGenerator) {
  const struct {
    WorldSource source;
    generation_manager::GenerationMode mode;
  } cases[] = {
      {WorldSource{}, 3},
      {file_source(std::string(kFormatBrickTreeMap), share(builtin_bytes())), 3},
      {file_source(std::string(kFormatMagicaVoxel), share(fixtures::three_vox())), 4},
      {file_source(std::string(kFormatAceOfSpades), share(fixtures::tiny_vxl())), 4},
      {file_source(std::string(kFormatGvox), share(fixtures::tiny_gvox())), 4},
  };
  for (const auto& c : cases) {
    auto generator = build_generator(c.source, true, 0);
    // The streamed text is evaluated only if the assertion fails, so error() is not asked of a
    // result that holds a generator.
    ASSERT_TRUE(generator) << world_source_label(c.source) << ": " << generator.error();
    EXPECT_EQ(generator->mode(), c.mode);
  }
}

// The scale 0x0103 has a low byte of 3 and a higher bit set, so a loader that shows 3 proves the
// cut to eight bits. The swap is false here because most other cases pass true.
TEST(BuildGenerator, SwapAndTheScaleLowBitsReachOnlyTheModelReaders) {
  auto model = build_generator(file_source(std::string(kFormatMagicaVoxel), share(fixtures::three_vox())), false,
                               0x0103);
  ASSERT_TRUE(model);
  const auto* loader = model->get_if<TerrainGenerator::GvoxMapLoader>();
  ASSERT_NE(loader, nullptr);
  EXPECT_FALSE(loader->swap_yz);
  EXPECT_EQ(loader->scale_shift, 3);

  // A map is used as stored whatever the options say: the same regions as without them.
  auto plain = build_generator(WorldSource{}, true, 0);
  // Both options differ from the plain build: the swap is off and the low byte of the scale is 5,
  // so either one would have a chance to show if maps used it.
  auto optioned = build_generator(WorldSource{}, false, 0x0105);
  ASSERT_TRUE(plain && optioned);
  const auto& plain_map = *plain->get_if<TerrainGenerator::BrickTreeMap>();
  const auto& optioned_map = *optioned->get_if<TerrainGenerator::BrickTreeMap>();
  // Equal sizes, and each key of the plain map found in the other, mean that both hold the same
  // set of regions.
  EXPECT_EQ(plain_map.size(), optioned_map.size());
  for (const auto& [key, tree] : plain_map.entries()) EXPECT_TRUE(optioned_map.find(key).has_value());
}

TEST(BuildGenerator, AFileThatDoesNotReadGivesTheReason) {
  // Asks the reader itself for the expected text, so the test checks that build_generator passes
  // the reason on unchanged and does not depend on its wording. The swap and scale match those of
  // the loop below.
  const auto reader_error = [](generation::map::ModelFormat format, std::vector<std::uint8_t> bytes) {
    auto loader = generation::map::GvoxMapLoader::create(format, bytes, true, 0);
    EXPECT_FALSE(loader);
    // If the reader accepts the bytes after all, there is no error to display; the empty text
    // stands in and the check above has already failed.
    return loader ? std::string() : generation::map::display(loader.error());
  };
  // The first two rows fail on the format alone, whether bytes are there or not. The map rows fix
  // the full text, and a map cut to 5 bytes reads like an empty one: both end too early. The model
  // rows compare with the reader's own error for the same bytes.
  const struct {
    std::string name;
    WorldSource source;
    std::string reason;
  } cases[] = {
      {"no file yet", file_source("", nullptr), "Unrecognized format."},
      {"unrecognized", file_source(std::string(kFormatUnrecognized), share({1, 2, 3})), "Unrecognized format."},
      {"truncated map", file_source(std::string(kFormatBrickTreeMap), share(cut(builtin_bytes(), 5))),
       "Invalid bricktree map: Io(Kind(UnexpectedEof))"},
      {"empty map file", file_source(std::string(kFormatBrickTreeMap), share({})),
       "Invalid bricktree map: Io(Kind(UnexpectedEof))"},
      {"three.vox cut to 60 bytes", file_source(std::string(kFormatMagicaVoxel), share(cut(fixtures::three_vox(), 60))),
       reader_error(generation::map::ModelFormat::magicavoxel, cut(fixtures::three_vox(), 60))},
      {"tiny.vxl cut short", file_source(std::string(kFormatAceOfSpades), share(cut(fixtures::tiny_vxl(), 6))),
       reader_error(generation::map::ModelFormat::voxlap, cut(fixtures::tiny_vxl(), 6))},
      {"tiny.gvox cut short", file_source(std::string(kFormatGvox), share(cut(fixtures::tiny_gvox(), 10))),
       reader_error(generation::map::ModelFormat::gvox_palette, cut(fixtures::tiny_gvox(), 10))},
      {"an empty .vox", file_source(std::string(kFormatMagicaVoxel), share({})),
       reader_error(generation::map::ModelFormat::magicavoxel, {})},
  };
  for (const auto& c : cases) {
    auto generator = build_generator(c.source, true, 0);
    ASSERT_FALSE(generator) << c.name;
    EXPECT_EQ(generator.error(), c.reason) << c.name;
    // Equality alone would also hold if the reader's text and the build's were both empty, which
    // would leave the player without a reason.
    EXPECT_FALSE(generator.error().empty()) << c.name;
  }
  EXPECT_EQ(model_error_line("Unrecognized format."),
            "The provided model file could not be parsed.\nUnrecognized format.");
}

}  // namespace
}  // namespace main_menu
