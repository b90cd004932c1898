/*
 * Packs the optional sky entity and the running cloud offset into the shader uniform, builds the
 * cloud noise mip chain, and shades a single view direction on the CPU. The caller holds the cloud
 * offset: it feeds the result of each advance_cloud_offset back in on the next frame and passes it
 * to skybox_input. The shading rounds the direction first, then layers background, stars, sun,
 * moon and clouds, each mixed over what came before. Nothing here keeps state between calls.
 */
#include "game/client/graphics/pass/ray_marched/sky.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>

#include "game/client/graphics/pass/ray_marched/tables.h"

namespace graphics::pass::ray_marched {

namespace {

constexpr float kViewRoundingGranularity = 256.0f;
constexpr float kCloudFadeDivisor = 32.0f;

// The edges may be given in falling order: with 0.25 and 0, x = 0 gives 1 and x = 0.25 gives 0.
// The comparisons are written so that a NaN t becomes 0, which is what 0 / 0 gives when both edges
// and x are equal, as for a disc of size 0 seen dead centre.
float smoothstep(float edge0, float edge1, float x) {
  float t = (x - edge0) / (edge1 - edge0);
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return t * t * (3.0f - 2.0f * t);
}

float fract(float x) { return x - std::floor(x); }

float hash31(glm::vec3 p) { return fract(std::sin(glm::dot(p, glm::vec3(10.9898f, 70.233f, 40.6474f))) * 45758.5433f); }

// Scales the largest component to 1 or -1 and floors the others to steps of 1/256, so nearby
// directions share one result. (0.3, 0.5, 0.2) becomes (0.6, 1, 0.4), then (153/256, 1, 102/256),
// and is normalized again. The input need not be of unit length but must not be zero, since m
// divides it.
glm::vec3 round_view_direction(glm::vec3 v) {
  const glm::vec3 e = glm::abs(v);
  const float m = std::max(e.x, std::max(e.y, e.z));
  const glm::vec3 s = v / m;
  const glm::vec3 r = glm::floor(s * kViewRoundingGranularity) / kViewRoundingGranularity;
  return glm::normalize(glm::vec3(e.x == m ? s.x : r.x, e.y == m ? s.y : r.y, e.z == m ? s.z : r.z));
}

float sample_stars(glm::vec3 d) {
  const glm::vec3 p = d * 100.0f;
  // The direction falls into a cell of a unit grid, and q is its offset from the cell's centre.
  // The spot fades out at a squared distance of 0.25, half a cell, so it ends before the
  // neighbouring cells, which hash differently.
  const glm::vec3 q = p - glm::floor(p) - 0.5f;
  const glm::vec3 id = glm::floor(p);
  const float c2 = (0.0f >= hash31(id) ? 1.0f : 0.0f) * smoothstep(0.25f, 0.0f, glm::dot(q, q));
  const float c = c2 * c2;
  const float g = glm::dot(glm::sin(d * 12.12f), glm::cos(glm::vec3(d.y, d.z, d.x) * 4.512f));
  const float k = 0.5f * (smoothstep(-3.14159265359f, -0.9f, g) + smoothstep(-0.3f, 1.0f, g));
  return c * k * (0.5f * k + 0.5f);
}

glm::vec2 sample_clouds_color_opacity(const SkyboxInput& input, glm::vec3 d,
                                      const std::function<float(glm::vec2)>& cloud_noise) {
  // Also keeps the division below away from d.y = 0 at the horizon.
  if (!(d.y > 0.0f)) return glm::vec2(0.0f);
  // Where the ray meets a level plane one unit up. Noise coordinates and the distance fade are
  // both measured on that plane.
  const glm::vec2 i = glm::vec2(d.x, d.z) / d.y;
  const CloudInput& clouds = input.cloud_properties;
  const float value = cloud_noise(glm::vec2(clouds.offset_scale.z, clouds.offset_scale.w) * i +
                                  glm::vec2(clouds.offset_scale.x, clouds.offset_scale.y));
  const glm::vec4 p = clouds.brightness_variation_density_falloff;
  // Noise below 1 - density leaves clear sky, and falloff sets how steeply opacity rises above it.
  // With density 0.6 and falloff 3, noise 0.4 gives 0 and noise 0.6 gives 3 * 0.2 = 0.6.
  const float opacity = std::clamp(p.w * (value - (1.0f - p.z)), 0.0f, 1.0f);
  const float grey = std::clamp(p.x - p.y * value, 0.0f, 1.0f);
  const float fade = std::max(1.0f - glm::length(i) / kCloudFadeDivisor, 0.0f);
  return {grey, fade * opacity};
}

}  // namespace

glm::vec2 advance_cloud_offset(glm::vec2 offset, const game::world::SkyboxClouds& clouds, timing::Duration dt) {
  // The offset is in texture coordinates, added after the plane position is scaled, so the
  // velocity needs the same scale: 0.01 for one second at scale 0.125 moves it by 0.00125.
  const glm::vec2 moved = offset + clouds.velocity * dt.as_secs_f32() * clouds.scale;
  // Starting from the old offset lets an axis that is skipped below keep its value while the other
  // still moves.
  glm::vec2 wrapped = offset;
  for (int i = 0; i < 2; ++i) {
    // The sky's values come from the server: a drift that is not a number would stay in the offset for good, so
    // such a step is not taken. A tiny negative offset wraps to just below 1, which rounds to 1: that is 0.
    if (!std::isfinite(moved[i])) continue;
    const float fraction = moved[i] - std::floor(moved[i]);
    wrapped[i] = fraction < 1.0f ? fraction : 0.0f;
  }
  return wrapped;
}

SkyboxInput skybox_input(const std::optional<scene::Sky>& sky, glm::vec2 cloud_offset,
                         const glm::mat4& camera_inverse_projection_oriented) {
  SkyboxInput input;
  input.camera_inverse_projection_oriented = camera_inverse_projection_oriented;
  // The defaults draw no clouds: falloff 0 makes their opacity 0. The camera matrix is set before
  // this return because it is needed with or without a sky.
  if (!sky) return input;
  if (const auto& clouds = sky->clouds) {
    input.cloud_properties.offset_scale = glm::vec4(cloud_offset, clouds->scale);
    input.cloud_properties.brightness_variation_density_falloff =
        glm::vec4(clouds->brightness, clouds->brightness * clouds->variation, clouds->density, clouds->falloff);
  }
  const game::world::Skybox& skybox = sky->skybox;
  input.sky_orientation = glm::mat4_cast(skybox.rotation);
  input.sun_color = skybox.sun_color;
  input.moon_color = skybox.moon_color;
  input.star_color = skybox.star_color;
  input.sun_background_color_size = glm::vec4(skybox.sun_background_color, skybox.sun_size);
  input.moon_background_color_size = glm::vec4(skybox.moon_background_color, skybox.moon_size);
  return input;
}

std::vector<std::uint8_t> cloud_noise_next_level(const std::vector<std::uint8_t>& level, std::uint32_t side) {
  const std::uint32_t n = side / 2;
  std::vector<std::uint8_t> next(std::size_t{n} * n);
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      // Widened to 32 bits, as four texels can sum to 1020. The integer division then takes the
      // floor: 255, 255, 0, 0 gives 510 / 4 = 127.
      auto at = [&](std::uint32_t dx, std::uint32_t dy) {
        return std::uint32_t{level[std::size_t{2 * y + dy} * side + 2 * x + dx]};
      };
      next[std::size_t{y} * n + x] = static_cast<std::uint8_t>((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) / 4);
    }
  return next;
}

std::vector<std::vector<std::uint8_t>> cloud_noise_levels() {
  std::vector<std::vector<std::uint8_t>> levels;
  levels.emplace_back(kCloudNoiseImage.begin(), kCloudNoiseImage.end());
  // The side passed is that of the level being halved, k - 1, not of the one produced.
  for (std::uint32_t k = 1; k < kCloudNoiseLevels; ++k)
    levels.push_back(cloud_noise_next_level(levels.back(), static_cast<std::uint32_t>(kCloudNoiseSide) >> (k - 1)));
  return levels;
}

glm::vec3 sample_skybox(const SkyboxInput& input, glm::vec3 view_direction,
                        const std::function<float(glm::vec2)>& cloud_noise) {
  const glm::vec3 d = round_view_direction(view_direction);
  // In the sky's own frame the sun sits at +z and the moon at -z, so o.z alone places both discs
  // and blends the backgrounds: weight 1 towards the sun, 0 towards the moon, 0.5 at right angles.
  const glm::vec3 o = glm::vec3(input.sky_orientation * glm::vec4(d, 0.0f));
  glm::vec3 c = glm::mix(glm::vec3(input.moon_background_color_size), glm::vec3(input.sun_background_color_size),
                         0.5f * o.z + 0.5f);
  c = glm::mix(c, glm::vec3(input.star_color), input.star_color.w * sample_stars(o));
  // The size is an angle in radians from the disc's centre to its rim, compared through its
  // cosine. The disc is full at the centre and fades to nothing at the rim.
  c = glm::mix(c, glm::vec3(input.sun_color),
               input.sun_color.w * smoothstep(std::cos(input.sun_background_color_size.w), 1.0f, o.z));
  c = glm::mix(c, glm::vec3(input.moon_color),
               input.moon_color.w * smoothstep(std::cos(input.moon_background_color_size.w), 1.0f, -o.z));
  // Takes the unrotated direction, so the cloud plane stays level while the sun, moon and stars
  // turn with the sky.
  const glm::vec2 clouds = sample_clouds_color_opacity(input, d, cloud_noise);
  return glm::mix(c, glm::vec3(clouds.x), clouds.y);
}

float sample_cloud_noise(glm::vec2 uv) {
  const auto side = static_cast<std::int64_t>(kCloudNoiseSide);
  // The half texel shift puts whole numbers of p on texel centres. At uv 0, p is -0.5, so texels
  // 511 and 0 are blended equally across the wrap.
  const glm::vec2 p = uv * static_cast<float>(side) - 0.5f;
  const glm::vec2 f = glm::floor(p);
  const glm::vec2 t = p - f;
  auto texel = [&](std::int64_t x, std::int64_t y) {
    // The remainder keeps the sign of x, hence the added side: -1 becomes 511, and 512 becomes 0.
    x = ((x % side) + side) % side;
    y = ((y % side) + side) % side;
    return static_cast<float>(kCloudNoiseImage[static_cast<std::size_t>(y * side + x)]) / 255.0f;
  };
  const auto x0 = static_cast<std::int64_t>(f.x);
  const auto y0 = static_cast<std::int64_t>(f.y);
  const float top = texel(x0, y0) * (1 - t.x) + texel(x0 + 1, y0) * t.x;
  const float bottom = texel(x0, y0 + 1) * (1 - t.x) + texel(x0 + 1, y0 + 1) * t.x;
  return top * (1 - t.y) + bottom * t.y;
}

}  // namespace graphics::pass::ray_marched
