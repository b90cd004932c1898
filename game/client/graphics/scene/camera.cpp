/*
 * Works out the size at which a frame is rendered and the matrices and planes that go with it. The
 * mode and window give a size through render_size, RenderSizeFit::fit shrinks it when its radiance
 * hash map is over the device's limit, and camera_projection takes the result with a field of
 * view. State lives in two places: the last fit inside RenderSizeFit, and the warned flag that the
 * caller of player_transform owns.
 */
#include "game/client/graphics/scene/camera.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glm/matrix.hpp>

#include "base/log.h"
#include "game/hal/gpu/buffers.h"

namespace graphics::scene {

RenderSize render_size(const hal::ResolutionMode& mode, WindowSize window) {
  RenderSize size;
  if (mode.is_fixed()) {
    size = {mode.width, mode.height};
  } else {
    const std::uint32_t scale = std::max<std::uint32_t>(mode.scale, 1);
    size = {std::max<std::uint32_t>(window.width, 1) / scale, std::max<std::uint32_t>(window.height, 1) / scale};
  }
  return {std::max<std::uint32_t>(size.width, 1), std::max<std::uint32_t>(size.height, 1)};
}

std::uint64_t radiance_hashmap_bytes(RenderSize size) {
  // Widened before multiplying: two 32-bit sides can overflow 32 bits, but their product fits in
  // 64.
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  // Beyond 2^58 slots the byte count has no 64-bit value (and beyond 2^63 pixels no power of two): no device binds
  // such a map, and a wrapped count must not pass for a small one.
  constexpr std::uint64_t kMostSlots = std::uint64_t{1} << 58;
  if (pixels > kMostSlots) return std::numeric_limits<std::uint64_t>::max();
  return kRadianceHashmapHeaderBytes + kRadianceHashmapSlotBytes * std::bit_ceil(std::max<std::uint64_t>(pixels, 1));
}

// Bisects the longer side, which works because the map never shrinks as that side grows. With room
// for 2^21 slots, 2560 x 1440 ends at 1931 x 1086 (2,097,066 pixels); 1932 x 1087 would be
// 2,100,084, past 2,097,152.
RenderSize fit_radiance_hashmap(RenderSize size, std::uint64_t limit) {
  if (radiance_hashmap_bytes(size) <= limit) return size;
  const bool wide = size.width >= size.height;
  const std::uint64_t longer = wide ? size.width : size.height;
  const std::uint64_t shorter = wide ? size.height : size.width;
  // The longer side `side` and the shorter side scaled alike: both grow with `side`, and so does the map.
  auto scaled = [&](std::uint64_t side) {
    // Half the divisor is added to round to nearest. At side == longer this gives back shorter
    // exactly, so high starts as the size already found too big.
    const std::uint64_t other = std::max<std::uint64_t>((shorter * side + longer / 2) / longer, 1);
    const auto a = static_cast<std::uint32_t>(side);
    const auto b = static_cast<std::uint32_t>(other);
    return wide ? RenderSize{a, b} : RenderSize{b, a};
  };
  // scaled(1) is 1 x 1 whatever the aspect; once it fits, low has a valid start.
  if (radiance_hashmap_bytes(scaled(1)) > limit) return {1, 1};
  std::uint64_t low = 1;         // fits
  std::uint64_t high = longer;   // does not fit
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (radiance_hashmap_bytes(scaled(middle)) <= limit ? low : high) = middle;
  }
  return scaled(low);
}

std::string render_size_note(RenderSize wanted, RenderSize fitted) {
  if (fitted == wanted) return {};
  return fmt::format("Rendering at {}x{}: the radiance hash map of {}x{} is more than this GPU can bind.",
                     fitted.width, fitted.height, wanted.width, wanted.height);
}

RenderSize RenderSizeFit::fit(RenderSize wanted, const hal::gpu::Limits& limits) {
  const std::uint64_t limit = hal::gpu::buffer_size_limit(limits, hal::gpu::kUsageStorage);
  // wanted_ starts at 0 x 0, which render_size never returns, so the first size from there is
  // always computed.
  if (wanted == wanted_ && limit == limit_) return fitted_;
  wanted_ = wanted;
  limit_ = limit;
  fitted_ = fit_radiance_hashmap(wanted, limit);
  note_ = render_size_note(wanted, fitted_);
  if (fitted_ != wanted)
    logging::warn("graphics::scene",
                  "A render size of {}x{} needs a radiance hash map of {} bytes, more than the device can bind ({} "
                  "bytes); rendering at {}x{}.",
                  wanted.width, wanted.height, radiance_hashmap_bytes(wanted), limit, fitted_.width, fitted_.height);
  return fitted_;
}

float usable_field_of_view(float field_of_view) {
  // std::clamp would hand NaN back unchanged, since its comparisons are all false; infinities are
  // clamped below.
  if (std::isnan(field_of_view)) return hal::GraphicsSettingsState{}.field_of_view;
  return std::clamp(field_of_view, hal::kMinFieldOfView, hal::kMaxFieldOfView);
}

CameraProjection camera_projection(RenderSize size, float field_of_view) {
  const float fov = usable_field_of_view(field_of_view);
  const float f = std::cos(fov / 2) / std::sin(fov / 2);
  const float a = static_cast<float>(size.width) / static_cast<float>(size.height);
  CameraProjection out;
  // glm takes columns: view point (x, y, z, 1) becomes (x f / a, y f, 1, z), and dividing by w = z
  // leaves depth 1 / z.
  out.projection = glm::mat4(glm::vec4(f / a, 0, 0, 0), glm::vec4(0, f, 0, 0), glm::vec4(0, 0, 0, 1),
                             glm::vec4(0, 0, 1, 0));
  out.inverse_projection = glm::inverse(out.projection);
  // Takes x and y from -1..1 to 0..1; the offset sits in the w column so that it survives the
  // divide by w.
  const glm::mat4 to_texture(glm::vec4(0.5f, 0, 0, 0), glm::vec4(0, 0.5f, 0, 0), glm::vec4(0, 0, 1, 0),
                             glm::vec4(0.5f, 0.5f, 0, 1));
  out.texture_projection = to_texture * out.projection;
  out.inverse_texture_projection = glm::inverse(out.texture_projection);
  // Lengths of the side planes' normals; dividing by them makes the xyz part a unit vector and
  // scales the fourth component alike.
  const float sx = std::sqrt((f / a) * (f / a) + 1);
  const float sy = std::sqrt(f * f + 1);
  out.planes = {glm::vec4(0, 0, -1, -1), glm::vec4(-f / a, 0, -1, -1) / sx, glm::vec4(f / a, 0, -1, -1) / sx,
                glm::vec4(0, -f, -1, -1) / sy, glm::vec4(0, f, -1, -1) / sy};
  return out;
}

game::world::Transform player_transform(const ecs::World& entities, ecs::Entity player, const game::world::Transform& last,
                                  bool& warned) {
  if (const auto* transform = entities.get<game::world::Transform>(player)) {
    // Rearms the warning, so a later loss is logged again.
    warned = false;
    return *transform;
  }
  if (!warned) {
    logging::warn("graphics::scene", "The local player {} has no transform; the camera keeps its last one.",
                  ecs::to_string(player));
    warned = true;
  }
  return last;
}

}  // namespace graphics::scene
