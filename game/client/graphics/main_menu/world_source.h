#pragma once
// The world the player chose in the main menu, and the server's generator built from it when "Play" is pressed.
//
//   BuiltIn         the built-in world (lab::kBuiltinModelName), decoded anew on each start
//   LoadFile        a model file: its format name (model_format.h) and its bytes, shared; an empty format and no
//                   bytes until a file arrives
//   TcpMultiplayer  no world of our own: join the server at the menu's address
//
// Building fails with the reason the error line shows under kModelNotParsed: "Unrecognized format.", "Invalid
// bricktree map: " and the reader's text, or the model reader's error. The swap and the scale apply to the model
// readers' formats only; the built-in world and bricktree maps are used as stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/progress.h"
#include "base/result.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/client/graphics/main_menu/model_format.h"
#include "game/server/generation_manager/terrain_generator.h"

namespace main_menu {

inline constexpr std::string_view kModelNotParsed = "The provided model file could not be parsed.";
inline constexpr std::string_view kUnrecognizedFormat = "Unrecognized format.";
inline constexpr std::string_view kInvalidBrickTreeMap = "Invalid bricktree map: ";
// Nobody shows it: only a menu that went away stops a build.
inline constexpr std::string_view kBuildStopped = "The world was not built: its reading was stopped.";

struct WorldSource {
  struct BuiltIn {};
  struct LoadFile {
    std::string format;
    FileBytes bytes;
  };
  struct TcpMultiplayer {};
  using Value = std::variant<BuiltIn, LoadFile, TcpMultiplayer>;

  Value value = BuiltIn{};

  bool is_built_in() const { return std::holds_alternative<BuiltIn>(value); }
  bool is_tcp_multiplayer() const { return std::holds_alternative<TcpMultiplayer>(value); }
  const LoadFile* file() const { return std::get_if<LoadFile>(&value); }
};

// The label the menu's world choice shows for the source's variant.
std::string_view world_source_label(const WorldSource& source);

using BuildResult = base::Result<generation_manager::TerrainGenerator, std::string>;

// The generator of a hosted game. A TcpMultiplayer source hosts nothing and is a caller's fault.
BuildResult build_generator(const WorldSource& source, bool swap_yz, std::uint32_t scale_shift);
// The same, watched from another thread (base/progress.h): the built-in world and bricktree maps count their
// regions read and checked and stop early when asked (the reason is then kBuildStopped); a model file is decoded
// whole.
BuildResult build_generator(const WorldSource& source, bool swap_yz, std::uint32_t scale_shift,
                            base::Progress& progress);

// kModelNotParsed, a line feed and the reason: the error line of a world that could not be built.
std::string model_error_line(std::string_view reason);

}  // namespace main_menu
