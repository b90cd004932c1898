#version 450
// One shadow ray per surface cell of the current work list, from the centre of the voxel across the cell's face
// towards the directional light: the light's colour when it leaves the scene, black when it hits anything. Each
// result is one packed word in the previous half's work-list region, indexed by slot.
#include "voxel.glsl"
#include "common.glsl"
#include "scene_properties.glsl"
#define RADIANCE_HASHMAP_SET 1
#define RADIANCE_HASHMAP_BINDING 1
#include "radiance_hashmap.glsl"
#include "ray_marcher.glsl"

layout(std140, set = 1, binding = 0) uniform ScenePropertiesBlock { SceneProperties scene_properties; };

layout(local_size_x = 64) in;

// Only this slot's word is written: plain stores suffice.
void store_direct_lighting(uint slot, vec3 value) {
  radiance_hashmap.data[radiance_hashmap.map_layout.previous_worklist_offset + slot] =
      wgsl_pack4x8unorm(vec4(value, 0.0));
}

void main() {
  const uint slot = get_slot_from_worklist(worklist_entry_index(gl_GlobalInvocationID, gl_NumWorkGroups));
  if (slot == NONE_HASHMAP_INDEX) return;
  const RadianceKey key = radiance_slot_key(slot);
  const ObjectLod object_lod = ObjectLod(decode_key_object_lod(key));
  const uint level = lod(object_lod);
  const uint object_id = object(object_lod);
  vec3 origin;
  if (object_id < MAX_OBJECTS) {
    origin = float(1u << level) * (vec3(decode_key_voxel(key)) + decode_key_direct_offset(key));
    origin = transform_object_position(object_buffer[object_id].transform, origin);
  } else {
    // Keys wrap every 4096 voxels but coarser grids do not: rebuild the cell's own position first, or a ray that
    // climbs a level would read another region's coarse data.
    const ivec3 voxel =
        unwrap_key_voxel(decode_key_voxel(key), level, scene_properties.camera_position_max_unit_depth.xyz);
    origin = float(1u << level) * (vec3(voxel) + decode_key_direct_offset(key));
  }
  const MarchResult result =
      march(MarchCommand(Ray(origin, scene_properties.lighting.directional_light_direction.xyz), MAX_FLOAT, level),
            MarchOptions(false, 0.0, MarchThroughTag(0u, 0u)));
  const vec3 light_color = scene_properties.lighting.directional_light_color_ambient_intensity.xyz;
  store_direct_lighting(slot, result.tag == 0u ? light_color : vec3(0.0));
}
