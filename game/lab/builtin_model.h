#pragma once
// The built-in world, "Brickvale": a bricktree map made at build time by lab_make_builtin_model from the scene in
// game/lab/scene and compiled into the program. Nothing is read from disk.

#include <cstdint>
#include <optional>
#include <span>

#include "base/progress.h"
#include "game/generation/bricktree_map/bricktree_map.h"

namespace lab {

// The built-in world's name, as the main menu lists and credits it.
inline constexpr const char* kBuiltinModelName = "Brickvale";

// The map's bytes, read-only for the life of the program.
std::span<const std::uint8_t> builtin_model_bytes();

// Reads the built-in map anew on every call. A failure can only mean a broken build and stops the program with
// "Failed to deserialize model.: " and the error.
generation::map::BrickTreeMap load_builtin_model();
// The same read, watched (bricktree_map.h): nothing when the watcher stopped it.
std::optional<generation::map::BrickTreeMap> load_builtin_model(base::Progress& progress);

}  // namespace lab
