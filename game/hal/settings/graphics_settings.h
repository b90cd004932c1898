#pragma once
// What the Settings window edits and the renderer reads. Every run starts from these defaults; nothing is stored.

#include <cstdint>

#include "framework/resource.h"

namespace hal {

struct GraphicsSettingsChanged {};

// How the render size follows the window: a fixed size, or the window size divided by `scale`.
struct ResolutionMode {
  static constexpr std::uint8_t kFixed = 0;
  static constexpr std::uint8_t kProportional = 1;

  std::uint8_t tag = kProportional;
  std::uint32_t width = 0;   // kFixed only
  std::uint32_t height = 0;  // kFixed only
  std::uint8_t scale = 1;    // kProportional only

  static ResolutionMode fixed(std::uint32_t width, std::uint32_t height) { return {kFixed, width, height, 1}; }
  static ResolutionMode proportional(std::uint8_t scale) { return {kProportional, 0, 0, scale}; }
  bool is_fixed() const { return tag == kFixed; }
  // Compares only what the tag says is meaningful.
  friend bool operator==(const ResolutionMode& a, const ResolutionMode& b) {
    if (a.tag != b.tag) return false;
    return a.is_fixed() ? a.width == b.width && a.height == b.height : a.scale == b.scale;
  }
};

// The swapchain's presentation choice; the window surface may correct it to a supported code.
inline constexpr std::uint8_t kVsyncImmediate = 0;
inline constexpr std::uint8_t kVsyncFast = 1;
inline constexpr std::uint8_t kVsyncOn = 2;

struct GraphicsSettingsState {
  ResolutionMode resolution;
  float field_of_view = 0.785f;  // vertical, radians
  float lod_bias = 0.55f;
  std::uint32_t render_distance = 8191;  // voxels
  bool antialiasing = true;              // FXAA
  bool indirect_lighting = true;
  std::uint8_t vsync = kVsyncFast;
};

// The ranges of the settings. The Settings window is their only writer (the window surface only corrects VSync to
// a code it supports) and writes them back through clamped(), so readers take them as they are, guarding only what
// would break them (a field of view that is not a number, a render size the device cannot bind).
inline constexpr std::uint32_t kMinFixedSize = 1;
inline constexpr std::uint32_t kMaxFixedSize = 4096;
inline constexpr std::uint8_t kMinScale = 1;
inline constexpr std::uint8_t kMaxScale = 5;
inline constexpr float kMinFieldOfView = 0.35f;
inline constexpr float kMaxFieldOfView = 1.9f;
inline constexpr float kMinLodBias = 0.1f;
inline constexpr float kMaxLodBias = 1.0f;
inline constexpr std::uint32_t kMinRenderDistance = 513;
inline constexpr std::uint32_t kMaxRenderDistance = 8191;

// The settings brought into those ranges (a value that is not a number takes the default).
GraphicsSettingsState clamped(GraphicsSettingsState settings);

// The label the Settings window shows for a VSync code (anything above 1 is "Vsync").
const char* vsync_label(std::uint8_t vsync);

class GraphicsSettings : public framework::Resource<GraphicsSettingsState, GraphicsSettingsChanged> {
 public:
  using Resource::Resource;
};

}  // namespace hal
