#version 450
// The primary pass: one camera ray per render pixel, started at the nearest depth the depth prepass found around
// the pixel and at the coarsest grid level that distance allows. It writes the pixel's PrimaryPassOutput and
// registers the hit surface cell in the radiance hash map; the sky and emissive voxels get no slot.
#include "voxel.glsl"
#include "ray_marcher.glsl"

// The pass's own group comes before the sky's: lavapipe (Mesa 22.3) crashes running this program with its storage
// image, depth texture and hash map bound at group 2.
#define PRIMARY_BIND_GROUP 1
#undef SKYBOX_BIND_GROUP
#define SKYBOX_BIND_GROUP 2
#include "sky.glsl"

#define RADIANCE_HASHMAP_SET PRIMARY_BIND_GROUP
#define RADIANCE_HASHMAP_BINDING 4
#define RADIANCE_HASHMAP_ATOMIC
#include "radiance_hashmap.glsl"
#include "primary_pass.glsl"

layout(local_size_x = WORKGROUP_LENGTH, local_size_y = WORKGROUP_LENGTH) in;

layout(set = PRIMARY_BIND_GROUP, binding = 0, rgba32ui) uniform writeonly uimage2D primary_output;
layout(set = PRIMARY_BIND_GROUP, binding = 1) uniform texture2D depth_prepass_input;
layout(set = PRIMARY_BIND_GROUP, binding = 2) uniform sampler depth_pass_sampler;
layout(std140, set = PRIMARY_BIND_GROUP, binding = 3) uniform ScenePropertiesBlock {
  SceneProperties scene_properties;
};

// The depths of the four texels around the corner below and right of `texel`: (x, y + 1), (x + 1, y + 1),
// (x + 1, y), (x, y) in x, y, z, w. Texels past an edge read as the edge texel. `texel` is at least -1, so the
// sampled coordinate never leaves [0, size].
vec4 gather_depth_prepass_texture(ivec2 texel) {
  const vec2 uv = vec2(texel + 1) / vec2(textureSize(depth_prepass_input, 0));
  return textureGather(sampler2D(depth_prepass_input, depth_pass_sampler), uv, 0);
}

float min_component_vec4(vec4 v) { return min(min(v.x, v.z), min(v.y, v.w)); }

float start_distance_from_depth_prepass(uvec2 pixel) {
  const vec4 first = gather_depth_prepass_texture(ivec2(pixel >> 1));
  const float first_min = min_component_vec4(first);
  const uint s = max(pixel.x & 1u, pixel.y & 1u);
  // The block up and left; in the first row or column that is texel -1, which reads the edge texels.
  const ivec2 before = (ivec2(pixel) - ivec2(s)) >> 1;
  const float second_min = min_component_vec4(gather_depth_prepass_texture(before));
  return s == 0u ? first.w : min(first_min, second_min);
}

void main() {
  const uvec2 pixel = gl_GlobalInvocationID.xy;
  const uvec2 size = uvec2(imageSize(primary_output));
  if (pixel.x >= size.x || pixel.y >= size.y) return;
  const vec3 direction = get_ray_direction(scene_properties, pixel);
  // Prepass depths count from one direction length in front of the camera.
  const float start = start_distance_from_depth_prepass(pixel) + 1.0;
  const uint id = encode_id(pixel);
  const vec3 camera = scene_properties.camera_position_max_unit_depth.xyz;

  MarchResult result = MarchResult(0u, 0.0, uvec3(0u), ObjectLod(0u));
  if (start < MAX_FLOAT) {
    result = march(MarchCommand(Ray(camera + start * direction, direction), MAX_FLOAT,
                                lod_for_start_distance(start)),
                   MarchOptions(false, 0.0, MarchThroughTag(0u, 0u)));
  }

  PrimaryPassOutput output_value = PrimaryPassOutput(vec3(0.0), 0.0, NONE_HASHMAP_INDEX, vec3(0.0), 0.0, 0.0);
  if (result.tag == 0u) {
    output_value.color = sample_skybox(direction);
  } else {
    output_value.color = decode_color(result.tag);
    if (!substance_eq(decode_substance(result.tag), SUBSTANCE_LIGHT)) {
      const uint level = lod(result.object_lod);
      const uint object_id = object(result.object_lod);
      vec3 normal = decode_normal(result.tag);
      vec3 centre = float(1u << level) * (vec3(ivec3(result.voxel)) + 0.5);
      // The key keeps the normal in the object's own frame.
      output_value.index = insert_radiance_key(encode_radiance_key(result.voxel, result.object_lod.value, normal));
      if (object_id < MAX_OBJECTS) {
        transform_object_position_normal(object_buffer[object_id].transform, centre, normal);
      }
      output_value.distance = result.distance + start;
      output_value.normal = normal;
      const vec3 light = scene_properties.lighting.directional_light_direction.xyz;
      output_value.sunlight_intensity = max(0.0, dot(normal, light));
      output_value.specular_intensity = specular_intensity(light, normalize(centre - camera), normal);
    }
  }
  imageStore(primary_output, ivec2(decode_id(id)), encode_primary_pass_output(output_value));
}
