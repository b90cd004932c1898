#include "game/server/generation_manager/generation_queue.h"

#include <utility>

namespace generation_manager {

void GenerationQueue::push(std::uint32_t priority, const RegionKey& key) {
  if (in_flight_.contains(key)) return;
  auto [at, inserted] = queued_.try_emplace(key, Queued{priority, 0});
  if (!inserted && priority >= at->second.priority) return;
  add_to_heap(priority, key);
  at->second = {priority, next_sequence_ - 1};
  compact_if_stale();
}

std::optional<RegionKey> GenerationQueue::pop() {
  while (!heap_.empty()) {
    const HeapEntry top = heap_.top();
    heap_.pop();
    auto found = queued_.find(top.key);
    if (found == queued_.end() || found->second.sequence != top.sequence) continue;  // lowered or removed since
    queued_.erase(found);
    in_flight_.insert(top.key);
    return top.key;
  }
  return std::nullopt;
}

void GenerationQueue::on_regions_generated(const RegionsGenerated& event) {
  for (const GeneratedRegion& region : event.regions) {
    in_flight_.erase(region.key);
    queued_.erase(region.key);
  }
  compact_if_stale();
}

std::optional<std::uint32_t> GenerationQueue::priority(const RegionKey& key) const {
  auto found = queued_.find(key);
  if (found == queued_.end()) return std::nullopt;
  return found->second.priority;
}

void GenerationQueue::add_to_heap(std::uint32_t priority, const RegionKey& key) {
  heap_.push({priority, next_sequence_++, key});
}

void GenerationQueue::compact_if_stale() {
  if (heap_.size() <= 2 * queued_.size() + 64) return;
  std::vector<HeapEntry> live;
  live.reserve(queued_.size());
  for (const auto& [key, queued] : queued_) live.push_back({queued.priority, queued.sequence, key});
  heap_ = std::priority_queue<HeapEntry>(std::less<HeapEntry>(), std::move(live));
}

}  // namespace generation_manager
