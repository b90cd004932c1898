#pragma once
// What the sky shading (shaders/sky.glsl) reads, computed on the CPU: the 240-byte SkyboxInput uniform from the
// sky entity, the drift of the clouds, and the mip levels of the cloud noise; and a CPU rendition of the shading
// itself (sample_skybox), against which the shaders are checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "game/client/graphics/scene/scene_properties.h"
#include "game/timing/clock.h"
#include "game/world/components.h"

namespace graphics::pass::ray_marched {

// std140, the offsets the shaders declare.
struct CloudInput {
  glm::vec4 offset_scale{0, 0, 1, 1};
  glm::vec4 brightness_variation_density_falloff{1, 0, 0, 0};
};
struct SkyboxInput {
  glm::mat4 camera_inverse_projection_oriented{1.0f};
  glm::mat4 sky_orientation{1.0f};
  glm::vec4 sun_color{0.0f};
  glm::vec4 moon_color{0.0f};
  glm::vec4 sun_background_color_size{0.1f, 0.2f, 0.3f, 0.0f};
  glm::vec4 moon_background_color_size{0.1f, 0.2f, 0.3f, 0.0f};
  glm::vec4 star_color{0.0f};
  CloudInput cloud_properties;
};
static_assert(sizeof(CloudInput) == 32);
static_assert(offsetof(SkyboxInput, camera_inverse_projection_oriented) == 0);
static_assert(offsetof(SkyboxInput, sky_orientation) == 64);
static_assert(offsetof(SkyboxInput, sun_color) == 128);
static_assert(offsetof(SkyboxInput, moon_color) == 144);
static_assert(offsetof(SkyboxInput, sun_background_color_size) == 160);
static_assert(offsetof(SkyboxInput, moon_background_color_size) == 176);
static_assert(offsetof(SkyboxInput, star_color) == 192);
static_assert(offsetof(SkyboxInput, cloud_properties) == 208);
static_assert(sizeof(SkyboxInput) == 240);

// The drift after one frame of `dt`: offset + velocity dt scale, wrapped into [0, 1).
glm::vec2 advance_cloud_offset(glm::vec2 offset, const game::world::SkyboxClouds& clouds, timing::Duration dt);

// The uniform for the sky entity (if any) with the clouds at `cloud_offset`. Without a sky entity: no sun, moon,
// stars or clouds, and the background (0.1, 0.2, 0.3).
SkyboxInput skybox_input(const std::optional<scene::Sky>& sky, glm::vec2 cloud_offset,
                         const glm::mat4& camera_inverse_projection_oriented);

// The next mip level of a square r8 level of side `side` (even): each texel the floor of the mean of its 2 x 2.
std::vector<std::uint8_t> cloud_noise_next_level(const std::vector<std::uint8_t>& level, std::uint32_t side);
inline constexpr std::uint32_t kCloudNoiseLevels = 9;  // 512 down to 2
// Every level of the cloud noise texture, level 0 first.
std::vector<std::vector<std::uint8_t>> cloud_noise_levels();

// The shading as the shaders compute it; `cloud_noise` samples the cloud texture (level 0, repeat, linear) at a
// texture coordinate.
glm::vec3 sample_skybox(const SkyboxInput& input, glm::vec3 view_direction,
                        const std::function<float(glm::vec2)>& cloud_noise);
// Bilinear sampling of the 512 x 512 cloud noise with repeat addressing, texel centres at half-integers.
float sample_cloud_noise(glm::vec2 uv);

}  // namespace graphics::pass::ray_marched
