// The sky seen by rays that hit nothing: a background blended from the moon's side to the sun's, stars, the sun and
// moon discs, and drifting clouds on a plane one unit above the camera. Everything it reads is in the skybox bind
// group (SKYBOX_BIND_GROUP, 1 unless defined before including), filled every frame by SkyboxResources:
//   binding 0  SkyboxInput (std140, 240 bytes; the C++ side checks the offsets)
//   binding 1  the 512 x 512 cloud noise texture (r8unorm; level 0 is sampled)
//   binding 2  its sampler (repeat, linear)
// Callers use sample_skybox(view direction); the other functions serve it.
#ifndef BRICKRAY_SKY_GLSL
#define BRICKRAY_SKY_GLSL

#include "wgsl.glsl"

#ifndef SKYBOX_BIND_GROUP
#define SKYBOX_BIND_GROUP 1
#endif

struct CloudInput {
  vec4 offset_scale;                          // xy: drift offset in texture coordinates; zw: coordinates per unit
  vec4 brightness_variation_density_falloff;  // brightness, darkening of dense cloud, cover, opacity gain
};

struct SkyboxInput {
  mat4 camera_inverse_projection_oriented;  // offset 0 (read by no shader)
  mat4 sky_orientation;                     // offset 64: world to sky directions (sun at +z, moon at -z)
  vec4 sun_color;                           // offset 128: rgb, w opacity
  vec4 moon_color;                          // offset 144
  vec4 sun_background_color_size;           // offset 160: rgb sky on the sun's side, w disc radius (radians)
  vec4 moon_background_color_size;          // offset 176
  vec4 star_color;                          // offset 192
  CloudInput cloud_properties;              // offset 208
};

layout(std140, set = SKYBOX_BIND_GROUP, binding = 0) uniform SkyboxInputBlock { SkyboxInput skybox_input; };
layout(set = SKYBOX_BIND_GROUP, binding = 1) uniform texture2D cloud_noise_texture;
layout(set = SKYBOX_BIND_GROUP, binding = 2) uniform sampler cloud_noise_sampler;

const float VIEW_ROUNDING_GRANULARITY = 256.0;
const float CLOUD_FADE_DIVISOR = 32.0;
const float EPSILON = 1.0 / 65536.0;
const float TRANSPARENT_RATIO_CUTOFF = 2.0;

float hash31(vec3 p) { return fract(sin(dot(p, vec3(10.9898, 70.233, 40.6474))) * 45758.5433); }

// Snaps a direction to a grid of 1/256 on the cube around it (the dominant axis kept), for a pixelated sky.
vec3 round_view_direction(vec3 v) {
  const vec3 e = abs(v);
  const float m = max(e.x, max(e.y, e.z));
  const vec3 s = v / m;
  const vec3 r = floor(s * VIEW_ROUNDING_GRANULARITY) / VIEW_ROUNDING_GRANULARITY;
  return normalize(vec3(e.x == m ? s.x : r.x, e.y == m ? s.y : r.y, e.z == m ? s.z : r.z));
}

// The star opacity in a sky-oriented direction: a star sits only in a cell of the 100-per-unit grid whose hash is
// exactly 0, so stars are rare.
float sample_stars(vec3 d) {
  const vec3 p = d * 100.0;
  const vec3 q = fract(p) - 0.5;
  const vec3 id = floor(p);
  const float c2 = step(hash31(id), 0.0) * wgsl_smoothstep(0.25, 0.0, dot(q, q));
  const float c = c2 * c2;
  const float g = dot(sin(d * 12.12), cos(d.yzx * 4.512));
  const float k = 0.5 * (wgsl_smoothstep(-3.14159265359, -0.9, g) + wgsl_smoothstep(-0.3, 1.0, g));
  return c * k * (0.5 * k + 0.5);
}

// (grey level, opacity) of the clouds in a rounded world-oriented direction; none below the horizon and none
// CLOUD_FADE_DIVISOR units or more away on the cloud plane.
vec2 sample_clouds_color_opacity(vec3 d) {
  if (!(d.y > 0.0)) return vec2(0.0);
  const vec2 i = d.xz / d.y;
  const CloudInput clouds = skybox_input.cloud_properties;
  const vec2 uv = clouds.offset_scale.zw * i + clouds.offset_scale.xy;
  const float value = textureLod(sampler2D(cloud_noise_texture, cloud_noise_sampler), uv, 0.0).r;
  const vec4 p = clouds.brightness_variation_density_falloff;
  const float opacity = clamp(p.w * (value - (1.0 - p.z)), 0.0, 1.0);
  const float grey = clamp(p.x - p.y * value, 0.0, 1.0);
  const float fade = max(1.0 - length(i) / CLOUD_FADE_DIVISOR, 0.0);
  return vec2(grey, fade * opacity);
}

vec3 sample_sky_color(vec3 o) {
  return mix(skybox_input.moon_background_color_size.rgb, skybox_input.sun_background_color_size.rgb,
             0.5 * o.z + 0.5);
}

vec3 sample_skybox(vec3 v) {
  const vec3 d = round_view_direction(v);
  const vec3 o = (skybox_input.sky_orientation * vec4(d, 0.0)).xyz;
  vec3 c = sample_sky_color(o);
  c = mix(c, skybox_input.star_color.rgb, skybox_input.star_color.w * sample_stars(o));
  c = mix(c, skybox_input.sun_color.rgb,
          skybox_input.sun_color.w * wgsl_smoothstep(cos(skybox_input.sun_background_color_size.w), 1.0, o.z));
  c = mix(c, skybox_input.moon_color.rgb,
          skybox_input.moon_color.w * wgsl_smoothstep(cos(skybox_input.moon_background_color_size.w), 1.0, -o.z));
  // The world-oriented direction: clouds do not turn with the sky.
  const vec2 clouds = sample_clouds_color_opacity(d);
  return mix(c, vec3(clouds.x), clouds.y);
}

#endif
