// The whole frame of the renderer at 320 x 180 on lavapipe: nine terrain chunks under the day sky, indirect lighting
// and antialiasing on (so the composite goes to the colour output and the upscale pass runs), a GUI window drawn over
// it. Each frame runs the five phases, is submitted and waited for. Reported:
//   - the benchmark's time: the whole frame (updates, uploads, recording, submission and the GPU's run);
//   - <phase>_ms: the GPU time of each pass, from a timestamp written after each of its commands (every command
//     waits for the ones before it, so the stamps split the frame's GPU time), and of the overlay; submit_ms is the
//     CPU time of FrameSubmit (finishing the encoder and handing it to the queue);
//   - rays/s: the prepass's, primary pass's and indirect pass's rays per second of frame time, primary_rays/s the
//     primary pass's per second of its own GPU time. BM_Yardstick320x180 is the machine's ray-march yardstick in the
//     same run.
// All cores as it stands; `taskset -c 0,1` for two.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "game/client/graphics/pass/ray_marched/testing/renderer_rig.h"
#include "game/client/graphics/testing/grid_march_yardstick.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/hal/gpu/device_core.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::RendererRig;
using testing::Surface;
using Overlay = ui_overlay::BasicUiOverlay<Surface>;
using Clock = std::chrono::steady_clock;

enum Phase : std::uint32_t {
  prepass, primary, radiance, direct, indirect, denoise, composite, upscale, overlay, kPhases
};
constexpr std::array<const char*, kPhases> kPhaseNames = {"prepass_ms", "primary_ms", "radiance_ms",
                                                          "direct_ms",  "indirect_ms", "denoise_ms",
                                                          "composite_ms", "upscale_ms", "overlay_ms"};

Phase phase_of(std::string_view pipeline) {
  if (pipeline == "Depth prepass pipeline") return prepass;
  if (pipeline == "Primary pipeline") return primary;
  if (pipeline.starts_with("Radiance")) return radiance;
  if (pipeline == "Direct lighting pipeline") return direct;
  if (pipeline == "Indirect lighting pipeline") return indirect;
  if (pipeline == "Denoising pipeline") return denoise;
  if (pipeline == "Upscale/FXAA pipeline") return upscale;
  return composite;
}

// Writes a timestamp after every dispatch and draw the frame records, noting whose it is.
class PhaseStamps final : public hal::gpu::CommandObserver {
 public:
  static constexpr std::uint32_t kQueries = 32;

  explicit PhaseStamps(hal::gpu::Device& device) : device_(device.vk_device()) {
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kQueries;
    vkCreateQueryPool(device_, &info, nullptr, &pool_);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device.core()->physical, &properties);
    period_ns_ = properties.limits.timestampPeriod;
  }
  ~PhaseStamps() override { vkDestroyQueryPool(device_, pool_, nullptr); }

  // The frame's first stamp, into a fresh set of queries.
  void start(VkCommandBuffer commands) {
    commands_ = commands;
    owners_.clear();
    vkCmdResetQueryPool(commands, pool_, 0, kQueries);
    vkCmdWriteTimestamp2(commands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool_, 0);
    owners_.push_back(kPhases);
  }
  void stamp(VkCommandBuffer commands, std::uint32_t phase) {
    if (owners_.size() >= kQueries) return;
    vkCmdWriteTimestamp2(commands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool_,
                         static_cast<std::uint32_t>(owners_.size()));
    owners_.push_back(phase);
  }
  // After the GPU is done: each stamp's interval added to its phase, in milliseconds.
  void collect(std::array<double, kPhases>& totals) const {
    std::vector<std::uint64_t> ticks(owners_.size());
    vkGetQueryPoolResults(device_, pool_, 0, static_cast<std::uint32_t>(ticks.size()), ticks.size() * 8,
                          ticks.data(), 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      if (owners_[i] == kPhases) continue;
      totals[owners_[i]] += static_cast<double>(ticks[i] - ticks[i - 1]) * period_ns_ * 1e-6;
    }
  }

  void begin_pass(std::string_view, VkImageView) override {}
  void end_pass() override {}
  void dispatch(const Bindings& b, std::uint32_t, std::uint32_t, std::uint32_t) override {
    stamp(commands_, phase_of(b.pipeline));
  }
  void dispatch_indirect(const Bindings& b, VkBuffer, std::uint64_t) override {
    stamp(commands_, phase_of(b.pipeline));
  }
  void draw(const Bindings& b, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    stamp(commands_, phase_of(b.pipeline));
  }

 private:
  VkDevice device_;
  VkQueryPool pool_ = VK_NULL_HANDLE;
  float period_ns_ = 1.0f;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  std::vector<std::uint32_t> owners_;
};

// A small GUI window, so the overlay paints something.
class GuiWindow {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<Overlay>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&GuiWindow::on_update); }
  explicit GuiWindow(Dependencies dependencies) : dependencies_(dependencies) {}
  void on_update(const FrameUpdate&) const {
    ImGui::SetCurrentContext(dependencies_.get<Overlay>()->gui_context());
    ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f));
    ImGui::Begin("Frame");
    ImGui::Text("Ray marched frame");
    ImGui::End();
  }

 private:
  Dependencies dependencies_;
};

void BM_RendererFrame320x180(benchmark::State& state) {
  RendererRig rig(320, 180, kestrine::WorkerPool::worker_count());
  rig.add_sky();
  rig.load_terrain(1);
  rig.context().flush(framework::InstallSystem::of<GuiWindow>());
  rig.settle();
  framework::Context& context = rig.context();
  auto stamps = std::make_shared<PhaseStamps>(rig.gpu.device());
  std::array<double, kPhases> totals{};
  double submit_ms = 0.0;
  // A stamp outside the renderer's recording; `first` starts the frame's set and hands the encoder the observer.
  auto stamp_now = [&](Phase phase, bool first = false) {
    auto encoder = context.get<graphics::testing::OffscreenEncoder>()->borrow();
    if (!first) return stamps->stamp(encoder->vk_command_buffer(), phase);
    stamps->start(encoder->vk_command_buffer());
    encoder->observe(stamps);
  };
  for (auto _ : state) {
    context.flush(FrameUpdate{}, FramePrepare{});
    stamp_now(kPhases, true);
    context.flush(FrameRender{});
    stamp_now(kPhases);  // the overlay's interval starts here
    context.flush(FrameOverlay{});
    stamp_now(overlay);
    const Clock::time_point submit = Clock::now();
    context.flush(FrameSubmit{});
    submit_ms += std::chrono::duration<double, std::milli>(Clock::now() - submit).count();
    if (!rig.gpu.device().wait_idle(std::chrono::seconds(60))) state.SkipWithError("the GPU did not go idle");
    rig.gpu.device().poll();
    stamps->collect(totals);
  }
  for (std::uint32_t p = 0; p < kPhases; ++p)
    state.counters[kPhaseNames[p]] = benchmark::Counter(totals[p], benchmark::Counter::kAvgIterations);
  state.counters["submit_ms"] = benchmark::Counter(submit_ms, benchmark::Counter::kAvgIterations);
  constexpr double kPrimaryRays = 320.0 * 180.0;
  constexpr double kHalfRays = 160.0 * 90.0;
  state.counters["rays/s"] =
      benchmark::Counter(kPrimaryRays + 2 * kHalfRays, benchmark::Counter::kIsIterationInvariantRate);
  if (totals[primary] > 0)
    state.counters["primary_rays/s"] =
        kPrimaryRays * static_cast<double>(state.iterations()) / (totals[primary] * 1e-3);
}
BENCHMARK(BM_RendererFrame320x180)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Yardstick320x180(benchmark::State& state) {
  graphics::testing::GpuHarness gpu;
  graphics::testing::GridMarchYardstick yardstick(gpu);
  for (auto _ : state) yardstick.run();
  state.counters["rays/s"] = benchmark::Counter(graphics::testing::GridMarchYardstick::kWidth *
                                                    graphics::testing::GridMarchYardstick::kHeight,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Yardstick320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::ray_marched
