#version 450
// Lights every render pixel: the surface colour the primary pass left, times the sunlit direct light and the
// indirect radiance of the pixel's hash map slot, plus the specular highlight. Sky pixels (no slot) keep their
// colour. Alpha carries the luma of the undithered colour for the antialiasing pass. The target has the render
// size, so fragments map one to one onto the primary texture.

#include "primary_pass.glsl"

// The compute passes that wrote the map finished earlier in the frame's command buffer: plain reads suffice.
#define RADIANCE_HASHMAP_READ_ONLY
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 2
#include "radiance_hashmap.glsl"
#include "scene_properties.glsl"

layout(set = 0, binding = 0) uniform utexture2D primary_texture;
layout(std140, set = 0, binding = 1) uniform ScenePropertiesBlock { SceneProperties scene_properties; };

layout(location = 0) out vec4 color_luma;

// Interleaved gradient noise in [-0.5/255, +0.5/255): one step of an 8-bit channel, hiding banding in gradients.
float dither_noise(vec2 uv) {
  return fma(1.0 / 255.0, fract(52.9829189 * fract(dot(uv, vec2(0.06711056, 0.00583715)))), -0.5 / 255.0);
}

void main() {
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  const PrimaryPassOutput primary = decode_primary_pass_output(texelFetch(primary_texture, ivec2(pixel), 0));

  vec3 diffuse = vec3(0.0);
  vec3 specular = vec3(0.0);
  if (primary.index == NONE_HASHMAP_INDEX) {
    diffuse = vec3(1.0);
  } else {
    vec4 radiance;
    if (scene_properties.indirect_array_sample_offset_dither.y == INDIRECT_LIGHTING_OFF) {
      radiance = vec4(vec3(scene_properties.lighting.directional_light_color_ambient_intensity.w), 1.0);
    } else {
      radiance = get_radiance(primary.index);
    }
    const vec3 direct = load_direct_lighting(primary.index);
    diffuse += primary.sunlight_intensity * direct;
    specular = primary.specular_intensity * direct;
    // A slot nobody sampled yet holds zero radiance and zero weight: it adds nothing instead of dividing by zero.
    diffuse += radiance.xyz / max(radiance.w, 0.001);
  }

  vec3 color = fma(diffuse, primary.color, specular);
  const float luma = dot(vec3(0.299, 0.587, 0.114), color);
  if (scene_properties.indirect_array_sample_offset_dither.w == 1u) color += vec3(dither_noise(gl_FragCoord.xy));
  color_luma = vec4(color, luma);
}
