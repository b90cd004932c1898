#pragma once
// The world source a hosted game's server fills its regions from, chosen once when the game starts, and the events
// that hand it to the server. The index of the source's variant is its generation mode, and every mode has exactly
// one generation manager (see mode_switch.h).
//
//   mode 0  Empty         every region empty (the server's mode until its world source arrives)
//   mode 1  Flat          a flat world: empty above height 0, a surface layer, solid below
//   mode 2  Sphere        a cube of the given half-extent about the world origin
//   mode 3  BrickTreeMap  regions read from a bricktree map (the built-in world, or a map file)
//   mode 4  GvoxMapLoader regions copied from a voxel model file

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "framework/event.h"
#include "game/generation/bricktree_map/bricktree_map.h"
#include "game/generation/model/gvox_map_loader.h"

namespace generation_manager {

using GenerationMode = std::uint8_t;
inline constexpr GenerationMode kGenerationModeCount = 5;

inline constexpr const char* kWrongGenerator = "Terrain generator was not set to correct mode.";
inline constexpr const char* kGeneratorTaken = "Generator was already taken.";

class TerrainGenerator {
 public:
  struct Empty {};
  struct Flat {};
  struct Sphere {
    float half_extent = 0.0f;
  };
  using BrickTreeMap = generation::map::BrickTreeMap;
  // A model file's loader; its decoded model is shared by the generator, the manager and the copy commands.
  using GvoxMapLoader = generation::map::GvoxMapLoader;
  using Value = std::variant<Empty, Flat, Sphere, BrickTreeMap, GvoxMapLoader>;

  TerrainGenerator() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, TerrainGenerator>)
  TerrainGenerator(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit, a generator is its source

  // Copies share a map's or a model's data; only the handle is copied.
  TerrainGenerator(const TerrainGenerator&) = default;
  TerrainGenerator& operator=(const TerrainGenerator&) = default;
  TerrainGenerator(TerrainGenerator&&) noexcept = default;
  TerrainGenerator& operator=(TerrainGenerator&&) noexcept = default;

  GenerationMode mode() const { return static_cast<GenerationMode>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  Value value_;
};

// Hands a generator to exactly one handler: the first take wins, a second stops with "Generator was already taken.".
// An untaken generator is released with the event.
using GeneratorSlot = framework::TakeOnce<TerrainGenerator>;

// Raised by the server thread once, right after it installed its systems, with the world's generator.
struct InitializeTerrainGenerator {
  GeneratorSlot slot;
};
// Raised by the generator holder: stores the generator.
struct SetTerrainGenerator {
  GeneratorSlot slot;
};
// Raised by the generator holder right after SetTerrainGenerator: installs the mode's manager.
struct SetGenerationMode {
  GenerationMode mode = 0;
};

}  // namespace generation_manager
