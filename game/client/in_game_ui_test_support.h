#pragma once
// Stand-ins for the GPU-facing systems of the in-game windows, for their tests and benchmark: a surface with a
// list of VSync codes, an encoder with a window size, two adapters, the current GUI context and a camera's note
// on a shrunk render size.

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "game/client/in_game_ui.h"

namespace client::testing_support {

struct FakeSurface {
  explicit FakeSurface(framework::ContextHandle) {}
  const std::vector<std::uint8_t>& vsync_choices() const { return modes; }
  std::vector<std::uint8_t> modes{hal::kVsyncImmediate, hal::kVsyncFast, hal::kVsyncOn};
};

struct FakeEncoder {
  explicit FakeEncoder(framework::ContextHandle) {}
  graphics::WindowSize window_size() const { return size; }
  graphics::WindowSize size{1280, 720};
};

struct FakeGpu {
  explicit FakeGpu(framework::ContextHandle) {
    for (const char* name : {"Discrete", "Software"}) {
      hal::gpu::AdapterInfo info;
      info.name = name;
      info.device = static_cast<std::uint32_t>(infos.size() + 1);
      infos.push_back(hal::gpu::gpu_info_of(info));
    }
  }
  const std::vector<hal::gpu::GpuInfo>& adapter_infos() const { return infos; }
  std::int64_t current_adapter() const { return 0; }
  std::vector<hal::gpu::GpuInfo> infos;
};

struct FakeOverlay {
  explicit FakeOverlay(framework::ContextHandle) {}
  ImGuiContext* gui_context() const { return context; }
  static inline ImGuiContext* context = nullptr;
};

struct FakeCamera {
  explicit FakeCamera(framework::ContextHandle) {}
  const std::string& render_size_note() const { return note; }
  std::string note;
};

struct TestParts {
  using WindowSurface = FakeSurface;
  using RenderEncoder = FakeEncoder;
  using GpuInstance = FakeGpu;
  using UiOverlay = FakeOverlay;
  using Camera = FakeCamera;
};
using TestInGameUi = BasicInGameUi<TestParts>;

}  // namespace client::testing_support
