/*
 * Keeps the entries in a list ordered by use and finds them through a hash map from key to list
 * node. Each key is in both or in neither, so every insertion and removal touches both. Splicing
 * moves a node without invalidating its iterator, which is why a promotion leaves the map alone.
 */
#include "game/server/region_loader/region_cache.h"

#include "base/fatal.h"

namespace region_loader {

using voxel::compression_as::CompressedBrickTree;

RegionCache::RegionCache(std::size_t capacity) : capacity_(capacity) {
  BR_ASSERT(capacity > 0, "A region cache holds at least one entry.");
  index_.reserve(capacity);
}

std::optional<CompressedBrickTree> RegionCache::get(const chunk::RegionKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->second;
}

void RegionCache::put(const chunk::RegionKey& key, CompressedBrickTree data) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    found->second->second = std::move(data);
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  if (entries_.size() >= capacity_) evict_least_recent();
  entries_.emplace_front(key, std::move(data));
  index_.emplace(key, entries_.begin());
}

bool RegionCache::remove(const chunk::RegionKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return false;
  entries_.erase(found->second);
  index_.erase(found);
  return true;
}

bool RegionCache::evict_least_recent() {
  if (entries_.empty()) return false;
  // The map entry goes first, because its key is read from the list node that is about to be
  // destroyed.
  index_.erase(entries_.back().first);
  entries_.pop_back();
  return true;
}

std::optional<chunk::RegionKey> RegionCache::least_recent() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().first;
}

}  // namespace region_loader
