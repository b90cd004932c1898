// The radiance hash map: per surface cell, radiance accumulated in fixed point across frames, in two halves that
// swap every frame (current: this frame's cells; previous: last frame's, read once to carry radiance over). The CPU
// writes the 32-byte layout and the new current work list's length before every frame.
//
// Include after defining where the map is bound, and which half of the library the program uses:
//   #define RADIANCE_HASHMAP_SET 1
//   #define RADIANCE_HASHMAP_BINDING 4
//   #define RADIANCE_HASHMAP_ATOMIC      // insertion library: invocations write the map concurrently
//   #define RADIANCE_HASHMAP_READ_ONLY   // (without ATOMIC) the map is bound read-only
//   #include "radiance_hashmap.glsl"
// Without RADIANCE_HASHMAP_ATOMIC the program gets the read library, for programs whose invocations touch only
// their own slot or only read.
//
// Words of `data`: per half 7c words (c slots): the work list (c), keys (2 per slot), values (4 per slot: red,
// green and blue sums and the sample count, ACCUMULATOR_DIVISOR units per 1.0). A key word 0 marks an empty slot.
#ifndef BRICKRAY_RADIANCE_HASHMAP_GLSL
#define BRICKRAY_RADIANCE_HASHMAP_GLSL

#include "radiance_key.glsl"
#include "wgsl.glsl"

#if !defined(RADIANCE_HASHMAP_SET) || !defined(RADIANCE_HASHMAP_BINDING)
#error "define RADIANCE_HASHMAP_SET and RADIANCE_HASHMAP_BINDING before including radiance_hashmap.glsl"
#endif

const uint ACCUMULATOR_DIVISOR = 2048u;
const uint LOG2_RADIANCE_WORKGROUP_LENGTH = 6u;
const uint RADIANCE_WORKGROUP_LENGTH = 1u << LOG2_RADIANCE_WORKGROUP_LENGTH;
const uint NONE_HASHMAP_INDEX = 0xffffffffu;
// The most slots a lookup in the previous half probes (kMaxRadianceProbes on the CPU). A map with one cell per pixel
// runs up to 99 % full, where linear probing builds runs of tens of thousands of slots; past this many probes a
// cell's last-frame radiance is given up (it starts at zero, as a newly seen cell does), keeping the maintenance
// linear in the work list. A map at most three quarters full has no run this long.
const uint MAX_RADIANCE_PROBES = 256u;
// A device need run no more workgroups than this along one dimension of a dispatch: work lists longer than 64 times
// this (render sizes above about four million pixels) are dispatched in several rows of workgroups.
const uint MAX_DISPATCH_WORKGROUPS = 65535u;

// Offsets in words from the start of `data`.
struct RadianceHashmapLayout {
  uint key_offset;
  uint value_offset;
  uint previous_key_offset;
  uint previous_value_offset;
  uint previous_worklist_offset;
  uint slot_count_mask;
  uint worklist_count_index;
  uint worklist_offset;
};

// A radiance sample in accumulator units.
struct EncodedRadiance {
  uvec3 value;
};

struct HashmapCompareExchangeStrongResult {
  uint old_value;
  bool exchanged;
};

// The work-list entry of an invocation of a work-list dispatch (rows of `workgroups.x` workgroups).
uint worklist_entry_index(uvec3 global_invocation, uvec3 workgroups) {
  return global_invocation.x + global_invocation.y * workgroups.x * RADIANCE_WORKGROUP_LENGTH;
}

#if defined(RADIANCE_HASHMAP_READ_ONLY) && !defined(RADIANCE_HASHMAP_ATOMIC)
#define RADIANCE_HASHMAP_ACCESS readonly
#else
#define RADIANCE_HASHMAP_ACCESS
#endif

layout(std430, set = RADIANCE_HASHMAP_SET, binding = RADIANCE_HASHMAP_BINDING) RADIANCE_HASHMAP_ACCESS buffer
RadianceHashmapBlock {
  RadianceHashmapLayout map_layout;
  uint worklist_lengths[2];
  uint data[];
} radiance_hashmap;

// Two 32-bit blocks mixed with the multiplier 0x5bd1e995 from the start value 0x46f58227, without a length term.
uint hash_key(RadianceKey key) {
  const uint m = 0x5bd1e995u;
  uvec2 ab = key.value * m;
  ab ^= ab >> 24;
  ab *= m;
  uint h = 1190494759u;
  h *= m;
  h ^= ab.x;
  h *= m;
  h ^= ab.y;
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

#ifdef RADIANCE_HASHMAP_ATOMIC

// GLSL's compare-exchange does not fail spuriously: one exchange is the strong one.
HashmapCompareExchangeStrongResult hashmap_compare_exchange_strong(uint address, uint cmp, uint new_value) {
  const uint old_value = atomicCompSwap(radiance_hashmap.data[address], cmp, new_value);
  return HashmapCompareExchangeStrongResult(old_value, old_value == cmp);
}

// True when the slot whose key words start at `address` now holds the key; needs_add when this invocation
// completed the claim. A slot whose first word matches but whose second word another key took is passed by, so no
// slot ends with a first word and a zero second word.
bool insert_key_at(RadianceKey key, uint address, inout bool needs_add) {
  const HashmapCompareExchangeStrongResult first = hashmap_compare_exchange_strong(address, 0u, key.value.x);
  if (first.old_value == key.value.x || first.exchanged) {
    const HashmapCompareExchangeStrongResult second =
        hashmap_compare_exchange_strong(address + 1u, 0u, key.value.y);
    needs_add = second.exchanged;
    return second.old_value == key.value.y || needs_add;
  }
  return false;
}

// The key's slot in the current half, claimed (and appended to the current work list) when new. Ends because a
// half has at least as many slots as a frame inserts keys.
uint insert_radiance_key(RadianceKey key) {
  const uint mask = radiance_hashmap.map_layout.slot_count_mask;
  uint position = hash_key(key) & mask;
  bool needs_add = false;
  while (!insert_key_at(key, radiance_hashmap.map_layout.key_offset + 2u * position, needs_add))
    position = (position + 1u) & mask;
  if (needs_add) {
    const uint count_index = radiance_hashmap.map_layout.worklist_count_index;
    const uint index = atomicAdd(radiance_hashmap.worklist_lengths[count_index], 1u);
    atomicExchange(radiance_hashmap.data[radiance_hashmap.map_layout.worklist_offset + index], position);
  }
  return position;
}

// Saturating: negative and NaN components give 0, too large ones the largest word.
EncodedRadiance encode_radiance(vec3 radiance) {
  return EncodedRadiance(wgsl_u32(float(ACCUMULATOR_DIVISOR) * radiance));
}

// Adds to one accumulator word, saturating at the largest word instead of wrapping: one cell that covers most of a
// large screen gathers more than 2^32 units in a frame (2,048 per pixel for the count alone). Concurrent adds may
// wrap the word for a moment, but every add that wrapped raises it to the largest word afterwards, so once the
// dispatch is done the word holds the exact sum when that fits and the largest word when it does not.
void add_accumulator(uint address, uint amount) {
  const uint old_value = atomicAdd(radiance_hashmap.data[address], amount);
  if (old_value > 0xffffffffu - amount) atomicMax(radiance_hashmap.data[address], 0xffffffffu);
}

void add_radiance(uint slot, EncodedRadiance radiance) {
  const uint address = radiance_hashmap.map_layout.value_offset + 4u * slot;
  add_accumulator(address, radiance.value.x);
  add_accumulator(address + 1u, radiance.value.y);
  add_accumulator(address + 2u, radiance.value.z);
  add_accumulator(address + 3u, ACCUMULATOR_DIVISOR);
}

RadianceKey radiance_slot_key(uint slot) {
  const uint address = radiance_hashmap.map_layout.key_offset + 2u * slot;
  return RadianceKey(uvec2(atomicOr(radiance_hashmap.data[address], 0u),
                           atomicOr(radiance_hashmap.data[address + 1u], 0u)));
}

#else  // the read library

vec4 decode_radiance_words(uint address) {
  return vec4(float(radiance_hashmap.data[address]), float(radiance_hashmap.data[address + 1u]),
              float(radiance_hashmap.data[address + 2u]), float(radiance_hashmap.data[address + 3u])) /
         float(ACCUMULATOR_DIVISOR);
}

// The slot's current value as (summed radiance, sample count); zero for NONE_HASHMAP_INDEX.
vec4 get_radiance(uint slot) {
  if (slot == NONE_HASHMAP_INDEX) return vec4(0.0);
  return decode_radiance_words(radiance_hashmap.map_layout.value_offset + 4u * slot);
}

uint get_slot_from_worklist(uint index) {
  if (index < radiance_hashmap.worklist_lengths[radiance_hashmap.map_layout.worklist_count_index])
    return radiance_hashmap.data[radiance_hashmap.map_layout.worklist_offset + index];
  return NONE_HASHMAP_INDEX;
}

// The key's value in the previous half, or zero when that half does not hold it within MAX_RADIANCE_PROBES slots of
// its hash (and never more than c: a previous half can be completely full, where a probe that waited for an empty
// slot would never end).
vec4 load_previous_radiance(RadianceKey key) {
  const uint mask = radiance_hashmap.map_layout.slot_count_mask;
  uint slot = hash_key(key) & mask;
  for (uint probes = 0u; probes < MAX_RADIANCE_PROBES && probes <= mask; ++probes) {
    const uint address = radiance_hashmap.map_layout.previous_key_offset + 2u * slot;
    const uvec2 stored = uvec2(radiance_hashmap.data[address], radiance_hashmap.data[address + 1u]);
    if (stored == key.value)
      return decode_radiance_words(radiance_hashmap.map_layout.previous_value_offset + 4u * slot);
    if (stored == uvec2(0u)) break;
    slot = (slot + 1u) & mask;
  }
  return vec4(0.0);
}

RadianceKey radiance_slot_key(uint slot) {
  const uint address = radiance_hashmap.map_layout.key_offset + 2u * slot;
  return RadianceKey(uvec2(radiance_hashmap.data[address], radiance_hashmap.data[address + 1u]));
}

// The direct light stored for a current slot in this frame (in the previous half's work-list region).
vec3 load_direct_lighting(uint slot) {
  return unpackUnorm4x8(radiance_hashmap.data[radiance_hashmap.map_layout.previous_worklist_offset + slot]).rgb;
}

#endif  // RADIANCE_HASHMAP_ATOMIC

#endif
