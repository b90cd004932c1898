#version 450
// One sample of the light arriving from the hemisphere above the surface of each 2 x 2 pixel block (the block's
// even pixel), written times its pdf into radiance texture A for the denoiser. Blocks showing the sky or a light
// write nothing.
#include "voxel.glsl"
#include "common.glsl"
#define RADIANCE_HASHMAP_SET 1
#define RADIANCE_HASHMAP_BINDING 3
#define RADIANCE_HASHMAP_READ_ONLY
#include "radiance_hashmap.glsl"
#include "ray_marcher.glsl"
#include "primary_pass.glsl"

layout(set = 1, binding = 0) uniform utexture2D primary_output;
layout(set = 1, binding = 1) uniform texture2DArray hemisphere_noise_input;
layout(std140, set = 1, binding = 2) uniform ScenePropertiesBlock { SceneProperties scene_properties; };
layout(set = 1, binding = 4, rgba16f) uniform writeonly image2D radiance_output;

#include "hemisphere_noise.glsl"

// Half the diagonal of a unit voxel twice over: the origin leaves the surface voxel whatever the face.
const float ORIGIN_OFFSET = 1.73205080757;
// Distance over which an occluder's shadowing of the ambient light fades.
const float AMBIENT_OCCLUSION_DISTANCE = 512.0;
const float MIN_AMBIENT_OCCLUSION = 0.01;
const float EMISSIVE_STRENGTH = 3.0;

layout(local_size_x = 8, local_size_y = 8) in;

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(p, uvec2(imageSize(radiance_output))))) return;
  const PrimaryPassOutput primary = decode_primary_pass_output(texelFetch(primary_output, ivec2(2u * p), 0));
  if (primary.index == NONE_HASHMAP_INDEX) return;
  const HemisphereSample hemisphere_sample =
      random_hemisphere_vector(primary.normal, p, scene_properties.indirect_array_sample_offset_dither.x);

  const RadianceKey key = radiance_slot_key(primary.index);
  const ObjectLod object_lod = ObjectLod(decode_key_object_lod(key));
  const uint level = lod(object_lod);
  const uint object_id = object(object_lod);
  vec3 centre;
  if (object_id < MAX_OBJECTS) {
    centre = float(1u << level) * (vec3(ivec3(decode_key_voxel(key))) + 0.5);
    centre = transform_object_position(object_buffer[object_id].transform, centre);
  } else {
    // Keys wrap every 4096 voxels but coarser grids do not: rebuild the cell's own position first.
    const ivec3 voxel =
        unwrap_key_voxel(decode_key_voxel(key), level, scene_properties.camera_position_max_unit_depth.xyz);
    centre = float(1u << level) * (vec3(voxel) + 0.5);
  }
  const vec3 origin = centre + ORIGIN_OFFSET * primary.normal;

  const MarchResult result = march(MarchCommand(Ray(origin, hemisphere_sample.direction), MAX_FLOAT, level),
                                   MarchOptions(false, 0.0, MarchThroughTag(0u, 0u)));
  const float ambient = scene_properties.lighting.directional_light_color_ambient_intensity.w;
  vec3 radiance = vec3(0.0);
  if (result.tag == 0u) {
    radiance = vec3(ambient);
  } else if (substance_eq(decode_substance(result.tag), SUBSTANCE_LIGHT)) {
    radiance = EMISSIVE_STRENGTH * decode_color(result.tag);
  } else if (result.distance > 0.0) {
    const float k = max(1.0 - exp(-result.distance / AMBIENT_OCCLUSION_DISTANCE), MIN_AMBIENT_OCCLUSION);
    radiance = k * vec3(ambient);
  }
  imageStore(radiance_output, ivec2(p), vec4(radiance * hemisphere_sample.pdf, 0.0));
}
