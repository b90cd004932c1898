/*
 * Pops queued keys each tick up to the budget, pairs each with a newly allocated region and raises
 * them as one batch, or nothing when none was queued.
 */
#include "game/server/generation_manager/empty_manager.h"

#include "game/server/generation_manager/region.h"

namespace generation_manager {

void EmptyGenerationManager::on_tick(const timing::Tick&) {
  std::vector<GeneratedRegion> regions;
  for (std::uint32_t taken = 0; taken < budget_; ++taken) {
    auto key = deps_.get_mut<GenerationQueue>()->pop();
    if (!key) break;
    regions.push_back({allocate_region(*deps_.get<hal::GpuDataContext>()), *key});
  }
  if (!regions.empty()) context_.raise(RegionsGenerated{std::move(regions)});
}

}  // namespace generation_manager
