#pragma once
// Tests of the ray-marched passes on lavapipe: the passes' systems on the offscreen surface, one level-0 region at
// the origin uploaded through the RayMarcher, and SceneProperties of the test's own (a camera looking straight down
// -y, rays fanning out by `spread` per pixel), so the expected distances follow from the geometry. A frame runs
// FrameUpdate and FramePrepare, then records the depth prepass and the primary pass as frame recording does.
//
//   RayMarchedScene scene(32, 24);
//   scene.set_world(tree);
//   scene.render();
//   std::vector<float> depths = scene.depths();

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/depth_prepass.h"
#include "game/client/graphics/pass/ray_marched/primary_pass.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/ray_marcher/testing/reference_march.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/state/game_context.h"
#include "game/world/entity_world.h"

namespace graphics::pass::ray_marched::testing {

using Surface = graphics::testing::OffscreenSurface;
using Prepass = BasicDepthPrepass<Surface>;
using Primary = BasicPrimaryPass<Surface>;
using PrepassTexture = BasicDepthPrepassTexture<Surface>;
using Hashmap = BasicRadianceHashmap<Surface>;
using Skybox = BasicSkyboxResources<Surface>;
using Properties = scene::BasicScenePropertiesBuffer<Surface>;

inline constexpr float kMaxFloat = std::numeric_limits<float>::max();

template <class T>
std::vector<T> as_vector(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

class RayMarchedScene {
 public:
  RayMarchedScene(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    framework::Context& context = gpu.context();
    context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                  framework::InstallSystem::of<game::world::EntityWorld>());
    const ecs::Entity player =
        context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
    context.get_mut<client::state::GameContext>()->set_player(player);
    context.flush(framework::InstallSystem::of<graphics::testing::OffscreenFrameDriver>());
    context.get_mut<Surface>()->set_window_size(width, height);
    context.flush(framework::InstallSystem::of<Prepass>(), framework::InstallSystem::of<Primary>());
    properties.camera_position_max_unit_depth = {128.0f, 200.0f, 128.0f, 1e30f};
    properties.lighting.directional_light_direction = {0.0f, 1.0f, 0.0f, 0.0f};
    set_view(0.05f);
  }

  // The render size from the next frame on (the view keeps its spread for the old size until set_view).
  void resize(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
    gpu.context().get_mut<Surface>()->set_window_size(width, height);
  }

  // Pixel (x, y) looks along ((x - w / 2) spread, -1, (y - h / 2) spread) for a render size of w x h.
  void set_view(float spread) {
    const float w = static_cast<float>(width_);
    const float h = static_cast<float>(height_);
    glm::mat4 m(0.0f);
    m[0] = {spread, 0.0f, 0.0f, 0.0f};
    m[1] = {0.0f, 0.0f, spread, 0.0f};
    m[2] = {-0.5f * w * spread, -1.0f, -0.5f * h * spread, 0.0f};
    m[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    properties.camera_inverse_projection_oriented = m;
  }

  glm::vec3 direction(std::uint32_t x, std::uint32_t y) const {
    const glm::vec4 v = properties.camera_inverse_projection_oriented *
                        glm::vec4(static_cast<float>(x), static_cast<float>(y), 1.0f, 1.0f);
    return glm::vec3(v) / v.w;
  }
  glm::vec3 camera() const { return glm::vec3(properties.camera_position_max_unit_depth); }

  // The tree as the level-0 region at the origin; nothing at the coarser levels.
  void set_world(const voxel::brick::BrickTree& tree) {
    ray_marcher::intersection_as::IntersectionAs as;
    as.size = {256, 256, 256};
    as.rebuild(tree);
    auto marcher = gpu.context().get_mut<ray_marcher::RayMarcher>();
    held.push_back(marcher->upload_intersection(as.words).value());
    const std::uint32_t first_word = held.back()->byte_offset() / 4;
    reference.words.assign(std::max<std::size_t>(first_word + as.word_count(), 4096), 0u);
    for (std::uint32_t w = 0; w < as.word_count(); ++w) reference.words[first_word + w] = as.word(w);
    std::vector<ray_marcher::GridSlot> level0(ray_marcher::kGridCellsPerLevel), empty(ray_marcher::kGridCellsPerLevel);
    level0[ray_marcher::grid_index(0, 0, 0, 0)] = {
        {0, 0, 0}, true,
        as.root == ray_marcher::intersection_as::EMPTY_INTERSECTION_POINTER ? 0u : first_word + as.root};
    const world::IAxisAlignedBoundingBox window({0, 0, 0}, {256, 256, 256});
    marcher->write_grid({ray_marcher::GridLevel{window, level0}, ray_marcher::GridLevel{{}, empty},
                         ray_marcher::GridLevel{{}, empty}});
    reference.grid = &marcher->grid();
  }

  // One frame: the systems' updates, the scene's SceneProperties over theirs, then the depth prepass and the
  // primary pass, each when asked for.
  void render(bool prepass = true, bool primary = true) {
    framework::Context& context = gpu.context();
    context.flush(FrameUpdate{});
    context.flush(FramePrepare{});
    gpu.queue().write_buffer(context.get<Properties>()->buffer(), 0, std::as_bytes(std::span(&properties, 1)));
    hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Ray marched forward pass");
    {
      auto marcher = context.get<ray_marcher::RayMarcher>();
      auto texture = context.get<PrepassTexture>();
      if (prepass) context.get<Prepass>()->record(encoder, texture->width(), texture->height(), marcher->bind_group());
      encoder.barrier();
      if (primary)
        context.get<Primary>()->record(encoder, width(), height(), marcher->bind_group(),
                                     context.get<Skybox>()->bind_group());
      encoder.barrier();
    }
    std::vector<hal::gpu::CommandBuffer> commands;
    commands.push_back(encoder.finish());
    gpu.queue().submit(std::move(commands));
    EXPECT_TRUE(gpu.device().wait_idle(std::chrono::seconds(60))) << "the frame did not finish";
  }

  std::uint32_t width() { return gpu.context().get<Hashmap>()->primary_texture().width(); }
  std::uint32_t height() { return gpu.context().get<Hashmap>()->primary_texture().height(); }

  std::vector<float> depths() {
    return as_vector<float>(
        gpu.device().read_texture_level(gpu.context().get<PrepassTexture>()->texture().texture(), 0, 0).value());
  }
  std::vector<EncodedPrimaryPassOutput> primary() {
    return as_vector<EncodedPrimaryPassOutput>(gpu.device()
                                                   .read_texture_level(
                                                       gpu.context().get<Hashmap>()->primary_texture().texture(), 0, 0)
                                                   .value());
  }
  // The hash map's words, header included.
  std::vector<std::uint32_t> hashmap() {
    const hal::gpu::Buffer buffer = gpu.context().get<Hashmap>()->hashmap_buffer();
    return as_vector<std::uint32_t>(gpu.read(buffer));
  }
  RadianceHashmapLayout layout() {
    auto map = gpu.context().get<Hashmap>();
    return radiance_hashmap_layout(map->half_flag(), map->log2_capacity());
  }

  ray_marcher::testing::MarchResult expected_prepass(std::uint32_t x, std::uint32_t y) const {
    const glm::vec3 d = direction(2 * x, 2 * y);
    return ray_marcher::testing::reference_march(reference, {camera() + d, d}, kMaxFloat, 0,
                                                 {true, properties.camera_position_max_unit_depth.w});
  }

  graphics::testing::GpuHarness gpu;
  scene::SceneProperties properties;
  ray_marcher::testing::MarchWorld reference;
  std::vector<ray_marcher::SharedIntersectionAllocation> held;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace graphics::pass::ray_marched::testing
