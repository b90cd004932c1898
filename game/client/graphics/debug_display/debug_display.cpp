#include "game/client/graphics/debug_display/debug_display.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "game/client/graphics/ui_overlay/gui_widgets.h"
#include "game/world/material/placeable.h"

namespace debug_display {
namespace {

namespace ui = graphics::ui_overlay;

constexpr float kRoundingLimit = 8388608.0f;  // 2^23: from here on every float is a whole number

// The shortest text that reads back as the same float, never in exponent form (a frame of many seconds or a far
// position stays readable).
std::string shortest(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find('e') != std::string::npos) text = fmt::format("{:.0f}", value);
  return text;
}

std::string with_decimal(float value) {
  std::string text = shortest(value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

float position_coordinate(std::int32_t raw) {
  float value = static_cast<float>(raw >> 8) + static_cast<float>(raw & 255) * (1.0f / 256.0f);
  value *= 100.0f;
  // The default rounding mode sends halves to the even neighbour.
  if (std::fabs(value) <= kRoundingLimit) value = std::nearbyintf(value);
  // Plus zero turns a negative zero (a position just below the origin) into 0.0.
  return value / 100.0f + 0.0f;
}

std::string format_position(glm::ivec3 raw) {
  return fmt::format("Vec3({}, {}, {})", with_decimal(position_coordinate(raw.x)),
                     with_decimal(position_coordinate(raw.y)), with_decimal(position_coordinate(raw.z)));
}

std::string format_frame_ms(timing::Duration frame_time) {
  const float seconds = static_cast<float>(frame_time.secs) + static_cast<float>(frame_time.nanos) / 1e9f;
  return shortest(std::round(seconds * 100000.0f) / 100.0f);
}

void debug_window(const DebugReadout& readout) {
  ImGui::SetNextWindowPos(ImVec2(kDebugWindowFirstX, kDebugWindowFirstY), ImGuiCond_FirstUseEver);
  if (ui::begin_dark_window(kDebugWindow, kDebugWindowWidth)) {
    ui::label(fmt::format("Client{:63}", ""), {ui::GuiFont::regular, ui::kStrongText});
    ui::label("Position: " + format_position(readout.position));
    ui::label("Frame (ms): " + format_frame_ms(readout.frame_time));
    ui::label(fmt::format("Entities: {}", readout.entities));
    ui::label(fmt::format("Placing: {}", world::material::material_name(
                                             readout.material_index % world::material::kPlaceableMaterialCount)));
    ui::label("Press g to swap material");
  }
  ui::end_dark_window();
}

}  // namespace debug_display
