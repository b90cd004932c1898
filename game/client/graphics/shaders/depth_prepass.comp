#version 450
// The depth prepass: one coarse march per 2 x 2 block of render pixels, through the block's even pixel, giving up
// where the cells get small against their distance from the camera (the depth coverage coefficient). Each texel
// holds how far that ray got from one direction length in front of the camera, never past its first hit;
// MAX_FLOAT when the ray left the coarsest grid.
#include "voxel.glsl"
#include "ray_marcher.glsl"

layout(local_size_x = WORKGROUP_LENGTH, local_size_y = WORKGROUP_LENGTH) in;

layout(set = 1, binding = 0, r32f) uniform writeonly image2D depth_output;
layout(std140, set = 1, binding = 1) uniform ScenePropertiesBlock { SceneProperties scene_properties; };

MarchOptions depth_prepass_options() {
  return MarchOptions(true, scene_properties.camera_position_max_unit_depth.w, MarchThroughTag(0u, 0u));
}

void main() {
  const uvec2 pixel_id = gl_GlobalInvocationID.xy;
  const uvec2 size = uvec2(imageSize(depth_output));
  if (pixel_id.x >= size.x || pixel_id.y >= size.y) return;
  const uint id = encode_id(pixel_id);
  const vec3 direction = get_ray_direction(scene_properties, pixel_id << 1);
  const vec3 position = scene_properties.camera_position_max_unit_depth.xyz + direction;
  const MarchResult result =
      march(MarchCommand(Ray(position, direction), MAX_FLOAT, 0u), depth_prepass_options());
  imageStore(depth_output, ivec2(decode_id(id)), vec4(result.distance, 0.0, 0.0, 0.0));
}
