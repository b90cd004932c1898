/*
 * Turns the menu's world choice into a terrain generator, or into a text that says why there is
 * none. build_generator sends the built-in world to its own loader and a file to read_file, which
 * picks a reader by the format's name alone and does not look into the bytes to guess it. Failures
 * come back as strings in the result, except for a source that joins a server, which is asserted
 * against before anything is read.
 */
#include "game/client/graphics/main_menu/world_source.h"

#include <optional>
#include <span>
#include <utility>

#include "base/fatal.h"
#include "game/generation/bricktree_map/bricktree_map.h"
#include "game/generation/model/gvox_map_loader.h"
#include "game/lab/builtin_model.h"

namespace main_menu {
namespace {

using generation_manager::TerrainGenerator;

BuildResult read_model(generation::map::ModelFormat format, const FileBytes& bytes, bool swap_yz,
                       std::uint32_t scale_shift) {
  // Missing bytes are read as empty input, so a null pointer is never dereferenced.
  const std::span<const std::uint8_t> data =
      bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
  // Only the low eight bits of the scale reach the loader: 0x0103 becomes 3.
  auto loader =
      generation::map::GvoxMapLoader::create(format, data, swap_yz, static_cast<std::uint8_t>(scale_shift & 0xFF));
  if (!loader) return base::Err(generation::map::display(loader.error()));
  return TerrainGenerator(std::move(loader).value());
}

BuildResult read_file(const WorldSource::LoadFile& file, bool swap_yz, std::uint32_t scale_shift,
                      base::Progress& progress) {
  using generation::map::ModelFormat;
  if (file.format == kFormatBrickTreeMap) {
    const std::span<const std::uint8_t> data =
        file.bytes ? std::span<const std::uint8_t>(*file.bytes) : std::span<const std::uint8_t>();
    auto map = generation::map::BrickTreeMap::deserialize(data, progress);
    // A stopped read also leaves the map empty, so it is told apart first; otherwise it would be
    // reported as an invalid map.
    if (!map && map.error().kind == generation::map::MapError::Kind::stopped)
      return base::Err(std::string(kBuildStopped));
    if (!map) return base::Err(std::string(kInvalidBrickTreeMap) + generation::map::debug_text(map.error()));
    return TerrainGenerator(std::move(map).value());
  }
  if (file.format == kFormatMagicaVoxel) return read_model(ModelFormat::magicavoxel, file.bytes, swap_yz, scale_shift);
  if (file.format == kFormatAceOfSpades) return read_model(ModelFormat::voxlap, file.bytes, swap_yz, scale_shift);
  if (file.format == kFormatGvox) return read_model(ModelFormat::gvox_palette, file.bytes, swap_yz, scale_shift);
  // The empty format of a choice without a file ends here too, before its null bytes are touched.
  return base::Err(std::string(kUnrecognizedFormat));
}

}  // namespace

std::string_view world_source_label(const WorldSource& source) {
  if (source.is_built_in()) return lab::kBuiltinModelName;
  if (source.is_tcp_multiplayer()) return "TCP multiplayer";
  return "Load file";
}

BuildResult build_generator(const WorldSource& source, bool swap_yz, std::uint32_t scale_shift) {
  // Nobody else can reach this progress, so a build started through this overload runs without a
  // stop request and its counts are discarded.
  base::Progress unwatched;
  return build_generator(source, swap_yz, scale_shift, unwatched);
}

BuildResult build_generator(const WorldSource& source, bool swap_yz, std::uint32_t scale_shift,
                            base::Progress& progress) {
  // This has to come first: file() gives null for such a source, and the last line dereferences
  // it. Once this and the built-in case are ruled out, the variant can only hold a LoadFile.
  BR_ASSERT(!source.is_tcp_multiplayer(), "A joined game has no world of its own to build.");
  if (source.is_built_in()) {
    std::optional<generation::map::BrickTreeMap> map = lab::load_builtin_model(progress);
    // The loader's empty optional carries no reason, so it is reported as a stop.
    if (!map) return base::Err(std::string(kBuildStopped));
    return TerrainGenerator(std::move(*map));
  }
  return read_file(*source.file(), swap_yz, scale_shift, progress);
}

std::string model_error_line(std::string_view reason) {
  std::string line(kModelNotParsed);
  line += '\n';
  line += reason;
  return line;
}

}  // namespace main_menu
