#pragma once
// A command observer that writes what an encoder records as one line per command, so a test compares a frame's
// recording with a table of expected lines, without running it on the GPU:
//
//   begin Ray marched forward pass
//   dispatch Primary pipeline [Ray marcher bind group, Primary bind group, Skybox bind group] 241x135x1
//   indirect Radiance clear pipeline [Radiance update bind group] dispatch@0
//   dispatch Denoising pipeline [Denoising bind group +256] 121x68x1
//   end
//   begin Ray marched composite pass -> frame
//   draw Ray marched composite pipeline [Forward bind group] vertices 0..3 instances 0..1
//
// Targets and indirect-argument buffers appear under the names given with name(); unnamed ones as "?".
//
//   auto log = std::make_shared<CommandLog>();
//   log->name(frame_view, "frame");
//   encoder.observe(log);

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include "game/hal/gpu/device.h"

namespace graphics::testing {

class CommandLog final : public hal::gpu::CommandObserver {
 public:
  template <class Handle>
  void name(Handle handle, std::string name) {
    names_[reinterpret_cast<std::uint64_t>(handle)] = std::move(name);
  }

  void begin_pass(std::string_view label, VkImageView target) override {
    lines.push_back(target == VK_NULL_HANDLE ? fmt::format("begin {}", label)
                                             : fmt::format("begin {} -> {}", label, named(target)));
  }
  void end_pass() override { lines.emplace_back("end"); }
  void dispatch(const Bindings& bindings, std::uint32_t x, std::uint32_t y, std::uint32_t z) override {
    lines.push_back(fmt::format("dispatch {} {}x{}x{}", bound(bindings), x, y, z));
  }
  void dispatch_indirect(const Bindings& bindings, VkBuffer arguments, std::uint64_t offset) override {
    lines.push_back(fmt::format("indirect {} {}@{}", bound(bindings), named(arguments), offset));
  }
  void draw(const Bindings& bindings, std::uint32_t first_vertex, std::uint32_t vertex_count,
            std::uint32_t first_instance, std::uint32_t instance_count) override {
    lines.push_back(fmt::format("draw {} vertices {}..{} instances {}..{}", bound(bindings), first_vertex,
                                first_vertex + vertex_count, first_instance, first_instance + instance_count));
  }

  std::vector<std::string> lines;

 private:
  template <class Handle>
  std::string named(Handle handle) const {
    const auto found = names_.find(reinterpret_cast<std::uint64_t>(handle));
    return found == names_.end() ? "?" : found->second;
  }
  // "pipeline [group, group +offset ...]": the dynamic offsets, in binding order, after the groups.
  static std::string bound(const Bindings& bindings) {
    std::string out = fmt::format("{} [", bindings.pipeline);
    for (std::size_t i = 0; i < bindings.groups.size(); ++i) {
      if (i > 0) out += ", ";
      out += bindings.groups[i];
    }
    for (std::uint32_t offset : bindings.dynamic_offsets) out += fmt::format(" +{}", offset);
    return out + "]";
  }

  std::map<std::uint64_t, std::string> names_;
};

}  // namespace graphics::testing
