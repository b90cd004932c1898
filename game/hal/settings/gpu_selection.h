#pragma once
// The GPU adapter the user chose, and the key by which an adapter is recognised again after a new enumeration.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/resource.h"

namespace hal {

// Backend codes of an adapter.
inline constexpr std::uint8_t kBackendEmpty = 0;
inline constexpr std::uint8_t kBackendVulkan = 1;
inline constexpr std::uint8_t kBackendMetal = 2;
inline constexpr std::uint8_t kBackendDx12 = 3;
inline constexpr std::uint8_t kBackendGl = 4;
inline constexpr std::uint8_t kBackendBrowserWebGpu = 5;

// "Empty", "Vulkan", "Metal", "DirectX 12", "OpenGL", "Browser WebGPU"; an unknown code gives "Unknown".
const char* backend_display_name(std::uint8_t backend_id);

struct GpuId {
  std::uint8_t backend_id = kBackendEmpty;
  std::uint32_t id = 0;  // the device id
  std::shared_ptr<const std::string> name = std::make_shared<const std::string>();

  // Field by field; names byte by byte.
  friend bool operator==(const GpuId& a, const GpuId& b) {
    return a.backend_id == b.backend_id && a.id == b.id && *a.name == *b.name;
  }
};

struct GpuSelectionChanged {};

struct GpuSelectionState {
  GpuId selection;
};

class GpuSelection : public framework::Resource<GpuSelectionState, GpuSelectionChanged> {
 public:
  using Resource::Resource;
};

}  // namespace hal
