#pragma once
// A GPU backend that finds no adapter and makes no surface: for tests of what the window shell does when no GPU
// can serve it.

#include <memory>
#include <string>
#include <vector>

#include "game/hal/gpu/backend.h"

namespace hal::gpu::testing {

class NoAdapters final : public Backend {
 public:
  std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override { return {}; }
  base::Result<std::shared_ptr<Surface>, std::string> create_surface(SDL_Window*) override {
    return base::Err(std::string("no surface"));
  }
  void set_message_handler(MessageHandler) override {}
};

}  // namespace hal::gpu::testing
