#pragma once
// Generation mode 0: queued regions are answered with empty trees, at most the generation budget of them a tick, each
// announced on the tick that took it. No command is recorded.

#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/generation_manager/region.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"

namespace generation_manager {

class EmptyGenerationManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<GenerationQueue>, framework::Shared<hal::GpuDataContext>,
                              framework::Shared<server::ServerSettings>>;
  static constexpr auto handlers() {
    return framework::handlers(&EmptyGenerationManager::on_tick, &EmptyGenerationManager::update_budget);
  }

  EmptyGenerationManager(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps), budget_(generation_budget(deps_.get<server::ServerSettings>()->get())) {}

  void on_tick(const timing::Tick&);
  void update_budget(const server::ServerSettingsChanged&) {
    budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  }
  std::uint32_t budget() const { return budget_; }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  std::uint32_t budget_;
};

}  // namespace generation_manager
