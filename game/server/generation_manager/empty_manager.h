#pragma once
// Generation mode 0: every queued region is answered on the same tick with an empty tree. No command is recorded.

#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/timing/frame_time.h"

namespace generation_manager {

class EmptyGenerationManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<GenerationQueue>, framework::Shared<hal::GpuDataContext>>;
  static constexpr auto handlers() { return framework::handlers(&EmptyGenerationManager::on_tick); }

  EmptyGenerationManager(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {}

  void on_tick(const timing::Tick&);

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
};

}  // namespace generation_manager
