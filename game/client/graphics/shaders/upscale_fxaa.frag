#version 450
// Draws the colour output texture (render size, luma in alpha) into the window: a nearest-neighbour copy, or, when
// the instance index is 1, edge antialiasing along the luma gradient.

layout(set = 0, binding = 0) uniform texture2D color_output_texture;
layout(set = 0, binding = 1) uniform sampler color_output_sampler;

layout(location = 0) in vec3 ndc_position_use_fxaa;
layout(location = 0) out vec4 color;

const float FXAA_REDUCE_FACTOR = 1.0 / 8.0;  // the luma sum's reduction
const float FXAA_REDUCE_MIN = 1.0 / 128.0;   // the smallest reduced sum
const float FXAA_SPAN_MAX = 8.0;             // the longest search offset, in texels

vec4 at(vec2 coordinates) {
  return textureLod(sampler2D(color_output_texture, color_output_sampler), coordinates, 0.0);
}

void main() {
  const vec2 coordinates = ndc_position_use_fxaa.xy;
  const vec4 middle = at(coordinates);
  if (!(ndc_position_use_fxaa.z > 0.0)) {
    color = middle;
    return;
  }

  const vec2 inverse_resolution = 1.0 / vec2(textureSize(sampler2D(color_output_texture, color_output_sampler), 0));
  const float luma_sw = textureLodOffset(sampler2D(color_output_texture, color_output_sampler), coordinates, 0.0,
                                         ivec2(-1, 1)).a;
  const float luma_se = textureLodOffset(sampler2D(color_output_texture, color_output_sampler), coordinates, 0.0,
                                         ivec2(1, 1)).a;
  const float luma_nw = textureLodOffset(sampler2D(color_output_texture, color_output_sampler), coordinates, 0.0,
                                         ivec2(-1, -1)).a;
  const float luma_ne = textureLodOffset(sampler2D(color_output_texture, color_output_sampler), coordinates, 0.0,
                                         ivec2(1, -1)).a;
  const float luma_m = middle.a;
  const float luma_min = min(luma_m, min(min(luma_nw, luma_ne), min(luma_sw, luma_se)));
  const float luma_max = max(luma_m, max(max(luma_nw, luma_ne), max(luma_sw, luma_se)));

  vec2 direction = vec2(-((luma_nw + luma_ne) - (luma_sw + luma_se)), (luma_nw + luma_sw) - (luma_ne + luma_se));
  const float reduced = max((luma_nw + luma_ne + luma_sw + luma_se) * (0.25 * FXAA_REDUCE_FACTOR), FXAA_REDUCE_MIN);
  const float scale = 1.0 / (min(abs(direction.x), abs(direction.y)) + reduced);
  direction = inverse_resolution * clamp(direction * scale, vec2(-FXAA_SPAN_MAX), vec2(FXAA_SPAN_MAX));

  const vec3 rgb_a = 0.5 * (at(coordinates + direction * (1.0 / 3.0 - 0.5)).rgb +
                            at(coordinates + direction * (2.0 / 3.0 - 0.5)).rgb);
  const vec3 rgb_b = rgb_a * 0.5 + 0.25 * (at(coordinates - 0.5 * direction).rgb +
                                           at(coordinates + 0.5 * direction).rgb);
  const float luma_b = dot(vec3(0.299, 0.587, 0.114), rgb_b);
  color = (luma_b < luma_min || luma_b > luma_max) ? vec4(rgb_a, 1.0) : vec4(rgb_b, 1.0);
}
