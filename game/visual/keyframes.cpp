#include "game/visual/keyframes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace visual {
namespace {

// A float's place in the IEEE total order as a signed integer: negatives reversed, -0 before +0, NaNs at the ends.
std::int32_t total_order(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

glm::vec3 sample_keyframes(std::span<const game::world::Keyframe> keyframes, float x) {
  if (keyframes.empty()) return glm::vec3(0.0f);
  const float whole = std::floor(x);
  const float fraction = x - whole;

  // The keyframe at `fraction`, else the first one after it.
  const std::int32_t key = total_order(fraction);
  const auto found = std::lower_bound(keyframes.begin(), keyframes.end(), key,
                                      [](const game::world::Keyframe& k, std::int32_t v) { return total_order(k.time) < v; });
  const auto i = static_cast<std::size_t>(found - keyframes.begin());

  const game::world::Keyframe& previous = i > 0 ? keyframes[i - 1] : keyframes.back();
  const float t0 = i > 0 ? previous.time + whole : previous.time + whole - 1.0f;
  const game::world::Keyframe& next = i < keyframes.size() ? keyframes[i] : keyframes.front();
  const float t1 = i < keyframes.size() ? next.time + whole : next.time + whole + 1.0f;

  // Equal neighbours (one keyframe, or a span of one colour) give their colour exactly, not a rounded blend.
  if (previous.color == next.color) return next.color;
  const float s = (x - t0) / (t1 - t0);
  return s * next.color + (1.0f - s) * previous.color;
}

}  // namespace visual
