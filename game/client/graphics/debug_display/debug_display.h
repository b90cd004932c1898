#pragma once
// The in-game debug window: the local player's position, the last frame's duration, the number of entities the
// client knows and the material the next build places. It has no controls and changes nothing; the in-game
// windows (game/client/in_game_ui.h) gather the values and draw it every frame.

#include <cstddef>
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

#include "game/timing/clock.h"

namespace debug_display {

inline constexpr const char* kDebugWindow = "Debug";
inline constexpr float kDebugWindowWidth = 400.0f;
// Where the window first shows: the top left corner, with the Settings window below it rather than under it.
inline constexpr float kDebugWindowFirstX = 10.0f;
inline constexpr float kDebugWindowFirstY = 10.0f;

struct DebugReadout {
  glm::ivec3 position{0};  // fixed point, 8 fractional bits
  timing::Duration frame_time;
  std::size_t entities = 0;
  std::uint32_t material_index = 0;
};

// One coordinate in voxels, to two decimals (halves to even): 1000 gives 3.91, 32 gives 0.12.
float position_coordinate(std::int32_t raw);
// "Vec3(1.0, -0.5, 3.91)": each value the shortest text that reads back the same, with at least one decimal.
std::string format_position(glm::ivec3 raw);
// Milliseconds to two decimals (halves away from zero), shortest text without a trailing ".0": "16.67", "17".
std::string format_frame_ms(timing::Duration frame_time);

// Draws the window into the current GUI context.
void debug_window(const DebugReadout& readout);

}  // namespace debug_display
