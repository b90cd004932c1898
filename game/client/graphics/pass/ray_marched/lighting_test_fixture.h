#pragma once
// What the lighting passes' tests and benchmark stand on: a radiance hash map of a small render size whose primary
// texture, radiance texture A, hash map slots and scene properties the test writes directly, so a pass runs on a
// synthetic picture without the primary pass.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <glm/gtc/packing.hpp>
#include <glm/packing.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/graphics/pass/ray_marched/primary_pass_output.h"
#include "game/hal/gpu/buffers.h"

namespace graphics::pass::ray_marched::testing {

// One pixel of the primary texture, encoded as the primary pass encodes it.
struct PrimaryPixel {
  std::uint32_t index = NONE_HASHMAP_INDEX;
  glm::vec3 normal{0.0f};
  float distance = 0.0f;
  glm::vec3 color{0.0f};
};

inline glm::uvec4 encode_primary_pixel(const PrimaryPixel& p) {
  PrimaryPassOutput output;
  output.color = p.color;
  output.distance = p.distance;
  output.index = p.index;
  output.normal = p.normal;
  const EncodedPrimaryPassOutput encoded = encode_primary_pass_output(output);
  return {encoded[0], encoded[1], encoded[2], encoded[3]};
}

class LightingFixture {
 public:
  LightingFixture(graphics::testing::GpuHarness& gpu, scene::RenderSize size)
      : gpu_(gpu),
        size_(size),
        map_(gpu.device(), gpu.queue(), size, VK_FORMAT_R8G8B8A8_SRGB),
        properties_(gpu.device(), sizeof(scene::SceneProperties)) {
    map_.update(gpu.device(), gpu.queue(), size, {size.width, size.height}, true);
    write_properties();
  }

  RadianceHashmapResources& map() { return map_; }
  const hal::gpu::Buffer& properties_buffer() const { return properties_.buffer(); }
  scene::SceneProperties& properties() { return scene_properties_; }
  std::uint32_t half_width() const { return map_.radiance_texture_a().width(); }
  std::uint32_t half_height() const { return map_.radiance_texture_a().height(); }
  std::uint32_t capacity() const { return 1u << map_.log2_capacity(); }
  RadianceHashmapLayout layout() const { return radiance_hashmap_layout(map_.half_flag(), map_.log2_capacity()); }

  void write_properties() { properties_.write(gpu_.queue(), std::as_bytes(std::span(&scene_properties_, 1))); }

  // Row by row, width x height pixels.
  void write_primary(const std::vector<PrimaryPixel>& pixels) {
    std::vector<glm::uvec4> texels;
    for (const PrimaryPixel& p : pixels) texels.push_back(encode_primary_pixel(p));
    gpu_.queue().write_texture(map_.primary_texture().texture(), 0, 0, std::as_bytes(std::span(texels)));
  }

  // Row by row, one rgb value per half-resolution texel (alpha 0).
  void write_radiance_a(const std::vector<glm::vec3>& values) {
    std::vector<std::uint64_t> texels;
    for (const glm::vec3& v : values) texels.push_back(glm::packHalf4x16(glm::vec4(v, 0.0f)));
    gpu_.queue().write_texture(map_.radiance_texture_a().texture(), 0, 0, std::as_bytes(std::span(texels)));
  }

  std::vector<glm::vec4> read_radiance(const hal::gpu::Texture& texture) {
    const std::vector<std::byte> bytes = gpu_.device().read_texture(texture).value();
    std::vector<std::uint64_t> texels(bytes.size() / 8);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 8);
    std::vector<glm::vec4> values;
    for (std::uint64_t t : texels) values.push_back(glm::unpackHalf4x16(t));
    return values;
  }

  // The key words of a slot of the current half.
  void write_key(std::uint32_t slot, std::uint32_t x, std::uint32_t y) { write_keys(slot, {x, y}); }
  // Two words per slot from `first_slot` on.
  void write_keys(std::uint32_t first_slot, const std::vector<std::uint32_t>& words) {
    gpu_.queue().write_buffer(map_.hashmap_buffer(), kRadianceDataOffset + 4 * (layout().key_offset + 2 * first_slot),
                              std::as_bytes(std::span(words)));
  }

  // This frame's work list: `slots` in order, and its length.
  void write_worklist(const std::vector<std::uint32_t>& slots) {
    if (!slots.empty())
      gpu_.queue().write_buffer(map_.hashmap_buffer(), kRadianceDataOffset + 4 * layout().worklist_offset,
                                std::as_bytes(std::span(slots)));
    const auto length = static_cast<std::uint32_t>(slots.size());
    gpu_.queue().write_buffer(map_.hashmap_buffer(), current_worklist_length_offset(map_.half_flag()),
                              std::as_bytes(std::span(&length, 1)));
  }

  // The previous half's work-list region (one word per slot), which holds this frame's direct-light table.
  void write_previous_worklist(const std::vector<std::uint32_t>& words) {
    gpu_.queue().write_buffer(map_.hashmap_buffer(), kRadianceDataOffset + 4 * layout().previous_worklist_offset,
                              std::as_bytes(std::span(words)));
  }
  std::vector<std::uint32_t> previous_worklist() {
    const std::vector<std::byte> bytes = gpu_.read(map_.hashmap_buffer());
    std::vector<std::uint32_t> out(capacity());
    std::memcpy(out.data(), bytes.data() + kRadianceDataOffset + 4 * layout().previous_worklist_offset,
                4 * out.size());
    return out;
  }

  // The four value words of one slot of the current half (red, green and blue sums, sample count).
  void write_value(std::uint32_t slot, const glm::uvec4& words) {
    gpu_.queue().write_buffer(map_.hashmap_buffer(), kRadianceDataOffset + 4 * (layout().value_offset + 4 * slot),
                              std::as_bytes(std::span(&words, 1)));
  }
  // The four value words of every slot of the current half.
  std::vector<glm::uvec4> values() {
    const std::vector<std::byte> bytes = gpu_.read(map_.hashmap_buffer());
    std::vector<glm::uvec4> out(capacity());
    std::memcpy(out.data(), bytes.data() + kRadianceDataOffset + 4 * layout().value_offset, 16 * out.size());
    return out;
  }

  // Records `record(encoder)`, submits and waits (bounded).
  template <class Record>
  bool run(Record&& record) {
    hal::gpu::CommandEncoder encoder = gpu_.device().create_command_encoder("Lighting test");
    record(encoder);
    std::vector<hal::gpu::CommandBuffer> commands;
    commands.push_back(encoder.finish());
    gpu_.queue().submit(std::move(commands));
    return gpu_.device().wait_idle(std::chrono::seconds(60));
  }

 private:
  graphics::testing::GpuHarness& gpu_;
  scene::RenderSize size_;
  RadianceHashmapResources map_;
  hal::gpu::FixedBuffer properties_;
  scene::SceneProperties scene_properties_{};
};

}  // namespace graphics::pass::ray_marched::testing
