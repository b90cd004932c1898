#include "game/server/generation_manager/generation_queue.h"

#include <algorithm>
#include <utility>

namespace generation_manager {

void GenerationQueue::push(std::uint32_t priority, const RegionKey& key) {
  if (Queued* queued = enter(priority, key)) queued->pushed = true;
}

GenerationQueue::Queued* GenerationQueue::enter(std::uint32_t priority, const RegionKey& key) {
  if (in_flight_.contains(key)) return nullptr;
  auto found = queued_.find(key);
  if (found == queued_.end()) {
    if (queued_.size() >= kMaxQueued) return nullptr;
    add_to_heap(priority, key);
    Queued& queued = queued_[key];
    queued = {priority, next_sequence_ - 1, next_sequence_ - 1};
    compact_if_stale();
    return &queued_[key];
  }
  if (priority < found->second.priority) {
    add_to_heap(priority, key);
    found->second.priority = priority;
    found->second.sequence = next_sequence_ - 1;
    compact_if_stale();
    found = queued_.find(key);
  }
  return &found->second;
}

void GenerationQueue::release(const Mark& mark) {
  auto found = queued_.find(mark.key);
  // Popped since, or popped and queued again: this set's hold ended with the pop.
  if (found == queued_.end() || found->second.entered != mark.entered) return;
  if (--found->second.wanted_by == 0 && !found->second.pushed) queued_.erase(found);
}

void GenerationQueue::want(WantedBy owner, std::span<const WantedKey> keys) {
  auto& sets = wanted_[owner.who];
  std::vector<Mark> before = std::move(sets[owner.set]);
  std::size_t others = 0;
  for (const auto& [set, marks] : sets) others += set == owner.set ? 0 : marks.size();
  const std::size_t room = kMaxWantedPerPlayer - std::min(others, kMaxWantedPerPlayer);
  std::vector<Mark> now;
  now.reserve(std::min(room, keys.size()));
  // The new holds first, so keys wanted before and now stay queued.
  for (const WantedKey& wanted : keys) {
    if (now.size() >= room) break;
    Queued* queued = enter(wanted.priority, wanted.key);
    if (queued == nullptr) continue;
    ++queued->wanted_by;
    now.push_back({wanted.key, queued->entered});
  }
  for (const Mark& mark : before) release(mark);
  if (now.empty()) {
    sets.erase(owner.set);
    if (sets.empty()) wanted_.erase(owner.who);
  } else {
    sets[owner.set] = std::move(now);
  }
  compact_if_stale();
}

void GenerationQueue::forget(std::uint64_t who) {
  auto found = wanted_.find(who);
  if (found == wanted_.end()) return;
  auto sets = std::move(found->second);
  wanted_.erase(found);
  for (const auto& [set, marks] : sets)
    for (const Mark& mark : marks) release(mark);
  compact_if_stale();
}

std::vector<std::uint64_t> GenerationQueue::wanting() const {
  std::vector<std::uint64_t> who;
  who.reserve(wanted_.size());
  for (const auto& [id, sets] : wanted_) who.push_back(id);
  return who;
}

std::size_t GenerationQueue::wanted_by(std::uint64_t who) const {
  auto found = wanted_.find(who);
  if (found == wanted_.end()) return 0;
  std::size_t count = 0;
  for (const auto& [set, marks] : found->second) count += marks.size();
  return count;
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
