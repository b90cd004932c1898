#pragma once
// RayMarchedRenderer: the root of the ray-marched renderer. It depends on every pass, so installing it installs the
// whole renderer, and on FrameRender it records the frame into the render encoder:
//
//   "Ray marched forward pass" (compute)   depth prepass, primary, radiance sizing, initialize, clear, direct light,
//                                          [indirect light, four denoising iterations]   (bracketed: indirect on)
//   "Ray marched composite pass"           into the frame itself when it goes straight to the swapchain and the
//                                          held frame has the render size, else into the colour output texture
//   "Upscale/FXAA pass"                    only in the latter case: the colour output into the frame, instance =
//                                          the antialiasing setting
//
// Every pixel-grid dispatch takes its size from the texture it covers as that texture is now, so a resize in this
// frame's FrameUpdate is followed at once. The overlay then draws on top in FrameOverlay and the encoder is submitted
// in FrameSubmit.

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"
#include "game/client/graphics/pass/ray_marched/denoising_pass.h"
#include "game/client/graphics/pass/ray_marched/depth_prepass.h"
#include "game/client/graphics/pass/ray_marched/direct_lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/indirect_lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/primary_pass.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/pass/ray_marched/skybox_resources.h"
#include "game/client/graphics/pass/upscale/upscale_fxaa_pass.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/client/graphics/scene/scene.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/device.h"
#include "game/hal/settings/graphics_settings.h"

namespace graphics::pass::ray_marched {

inline constexpr const char* kForwardPassLabel = "Ray marched forward pass";

// RayMarchedRenderer on any surface (frame_phases.h); `RayMarchedRenderer` is the window's.
template <class Surface>
class BasicRayMarchedRenderer {
 public:
  using Camera = scene::BasicCamera<Surface>;
  using Hashmap = BasicRadianceHashmap<Surface>;
  using Encoder = BasicRenderEncoder<Surface>;
  using Composite = BasicRayMarchedCompositePass<Hashmap, scene::BasicScenePropertiesBuffer<Surface>>;
  using Upscale = upscale::BasicUpscaleFxaaPass<Hashmap>;
  using Scene = scene::BasicScene<Camera, ray_marcher::RayMarcher>;
  using Dependencies = framework::Dependencies<
      framework::Shared<Upscale>, framework::Shared<hal::GraphicsSettings>,
      framework::Shared<BasicSkyboxResources<Surface>>, framework::Shared<Scene>, framework::Mutable<Encoder>,
      framework::Shared<ray_marcher::RayMarcher>, framework::Shared<BasicPrimaryPass<Surface>>,
      framework::Shared<BasicIndirectLightingPass<Surface>>, framework::Shared<Hashmap>,
      framework::Shared<BasicDirectLightingPass<Surface>>, framework::Shared<BasicDepthPrepass<Surface>>,
      framework::Shared<BasicDenoisingPass<Surface>>, framework::Shared<Composite>, framework::Shared<Camera>>;
  static constexpr auto handlers() { return framework::handlers(&BasicRayMarchedRenderer::render); }

  BasicRayMarchedRenderer(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {}

  void render(const FrameRender&) const {
    const bool indirect_lighting = dependencies_.template get<hal::GraphicsSettings>()->get().indirect_lighting;
    const auto marcher = dependencies_.template get<ray_marcher::RayMarcher>();
    const auto hashmap = dependencies_.template get<Hashmap>();
    const auto skybox = dependencies_.template get<BasicSkyboxResources<Surface>>();
    const auto prepass = dependencies_.template get<BasicDepthPrepass<Surface>>();
    const auto primary = dependencies_.template get<BasicPrimaryPass<Surface>>();
    const auto direct = dependencies_.template get<BasicDirectLightingPass<Surface>>();
    const auto indirect = dependencies_.template get<BasicIndirectLightingPass<Surface>>();
    const auto denoising = dependencies_.template get<BasicDenoisingPass<Surface>>();
    const auto composite = dependencies_.template get<Composite>();
    const auto upscale = dependencies_.template get<Upscale>();
    const auto encoder_system = dependencies_.template get_mut<Encoder>();
    const auto encoder = encoder_system->borrow();
    hal::gpu::CommandEncoder& commands = *encoder;
    const hal::gpu::BindGroup& marcher_group = marcher->bind_group();

    // Storage written by one dispatch is read by the next, so a barrier separates every dependent pair; the
    // hash map's, the lighting passes' and the denoising records put their own in front.
    commands.begin_compute_pass(kForwardPassLabel);
    prepass->record(commands, marcher_group);
    commands.barrier();
    const hal::gpu::DynamicTexture& primary_texture = hashmap->primary_texture();
    primary->record(commands, primary_texture.width(), primary_texture.height(), marcher_group, skybox->bind_group());
    hashmap->record_maintenance(commands);
    direct->record(commands, marcher_group, *hashmap);
    if (indirect_lighting) {
      indirect->record(commands, marcher_group, *hashmap);
      denoising->record(commands, *hashmap);
    }
    commands.end_compute_pass();

    commands.barrier();
    const SurfaceView<Surface> frame = encoder_system->swapchain_view();
    if (composite->record(commands, frame.view, frame.surface->extent())) return;
    commands.barrier();
    upscale->record(commands, frame.view, frame.surface->extent());
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using RayMarchedRenderer = BasicRayMarchedRenderer<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
