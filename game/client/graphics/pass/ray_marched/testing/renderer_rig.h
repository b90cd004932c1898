#pragma once
// The whole ray-marched renderer as the game would run it without a server: Kestrine with its worker pool behind
// the GPU data context, a local player, optionally a daytime sky entity and terrain chunks loaded straight into the
// chunk map. Installing the renderer installs every pass it records. RendererRig runs it on the offscreen surface;
// windowed tests use TestWorld with the window's renderer.
//
//   RendererRig rig(64, 36);
//   rig.add_sky();
//   rig.load_terrain(1);            // the chunks x, z in -1..1 at y 0
//   rig.settle();                   // frames until the scene has uploaded them
//   rig.frame();                    // one whole frame, submitted and waited for

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/gtx/quaternion.hpp>
#include <gtest/gtest.h>

#include "base/sanitizers.h"
#include "game/client/graphics/pass/ray_marched/ray_marched_renderer.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/state/game_context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/visual/sky.h"
#include "game/voxel/testing/trees.h"
#include "game/world/entity_world.h"
#include "kestrine/kestrine.h"

namespace graphics::pass::ray_marched::testing {

using Surface = graphics::testing::OffscreenSurface;
using Renderer = BasicRayMarchedRenderer<Surface>;

// The game's side of a client without a server: Kestrine with its worker pool behind the GPU data context, the
// local player, the sky entity and terrain chunks. Whoever holds it drops the renderer (and with it the chunk map
// and the scene) before it goes.
class TestWorld {
 public:
  explicit TestWorld(unsigned workers = 2) {
    pool.add_context(data);
    pool.start(workers);
  }

  // The data context, the game context and the entity world, with the local player above the terrain's highest
  // hills, looking along +z and 10 degrees down: sky in the upper part of the picture, ground in the lower.
  void install(framework::Context& context) const {
    context.flush(framework::InstallSystem::of<hal::GpuDataContext>(),
                  framework::InstallSystem::of<client::state::GameContext>(),
                  framework::InstallSystem::of<game::world::EntityWorld>());
    context.get_mut<hal::GpuDataContext>()->set_context(data, provider);
    game::world::Transform where;
    where.position = glm::ivec3(128, 175, 40) << 8;
    where.rotation = glm::angleAxis(glm::radians(10.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(where);
    context.get_mut<client::state::GameContext>()->set_player(player);
  }

  // A sky entity at its start values, with the sun turned high over the +z side.
  static void add_sky(framework::Context& context) {
    game::world::Skybox sky = visual::start_skybox();
    const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, 0.8f, 0.5f));
    sky.rotation = glm::conjugate(glm::rotation(glm::vec3(0.0f, 0.0f, 1.0f), sun));
    context.get_mut<game::world::EntityWorld>()->world_mut().spawn(sky);
  }

  // Terrain chunks at y 0 with x and z from -radius to radius, into the chunk map (installed with the renderer).
  void load_terrain(framework::Context& context, int radius) {
    for (int x = -radius; x <= radius; ++x)
      for (int z = -radius; z <= radius; ++z) load(context, {x, 0, z}, terrain());
  }
  // One chunk; the command that writes it reads `tree` later, on a worker, so it must outlive the world.
  void load(framework::Context& context, const glm::ivec3& position, const voxel::brick::BrickTree& tree) {
    const kestrine::Object object =
        context.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(voxel::brick::REGION_EXTENTS);
    kestrine::CommandBuffer buffer("Test terrain write");
    const kestrine::View<voxel::brick::BrickTree> view = object.view<voxel::brick::BrickTree>();
    buffer.record("Write terrain",
                  {kestrine::ViewDescriptor<voxel::brick::BrickTree>::write(
                      view, world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}))},
                  [view, &tree](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(tree); });
    data.submit(std::move(buffer));
    context.get_mut<chunk::ChunkMap>()->load_chunk(position, object, false);
    chunks.push_back(object);
  }
  static const voxel::brick::BrickTree& terrain() {
    static const voxel::brick::BrickTree tree = voxel::testkit::terrain_chunk();
    return tree;
  }

  std::shared_ptr<const ray_marcher::intersection_as::IntersectionAsProvider> provider =
      std::make_shared<const ray_marcher::intersection_as::IntersectionAsProvider>();
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  std::vector<kestrine::Object> chunks;
};

// The renderer on the offscreen surface over a TestWorld.
class RendererRig {
 public:
  RendererRig(std::uint32_t width, std::uint32_t height, unsigned workers = 2) : world(workers) {
    framework::Context& context = gpu.context();
    world.install(context);
    context.flush(framework::InstallSystem::of<graphics::testing::OffscreenFrameDriver>());
    context.get_mut<Surface>()->resize_frame(width, height);
    context.flush(framework::InstallSystem::of<Renderer>());
  }
  ~RendererRig() {
    gpu.device().wait_idle(std::chrono::seconds(60));
    gpu.context().flush(framework::UninstallSystem::of<Renderer>());
  }

  framework::Context& context() { return gpu.context(); }
  void add_sky() { TestWorld::add_sky(context()); }
  void load_terrain(int radius) { world.load_terrain(context(), radius); }

  // Frames until the scene has uploaded every chunk, bounded generously in time rather than in frames: the chunks'
  // structures are built on the workers, which a busy machine runs late however many frames pass meanwhile.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 * base::kTimeScale);
    for (int i = 0;; ++i) {
      frame();
      const std::size_t pending = context().get<Renderer::Scene>()->pending_generations();
      if (i >= 4 && pending == 0) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the scene did not upload its chunks: " << pending << " generations pending after "
                      << i + 1 << " frames";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // One whole frame through the frame driver, waited for (bounded).
  void frame() {
    context().flush(timing::FrameTick{});
    EXPECT_TRUE(gpu.device().wait_idle(std::chrono::seconds(60))) << "the frame did not finish";
  }

  graphics::testing::GpuHarness gpu;
  TestWorld world;
};

}  // namespace graphics::pass::ray_marched::testing
