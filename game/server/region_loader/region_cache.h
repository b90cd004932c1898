#pragma once
// The region loader's cache of compressed regions of every level, least recently used first out. A lookup makes
// the entry the most recent; putting a present key replaces its data and makes it the most recent; putting a new
// key into a full cache first drops the least recent entry. Keys compare on all 16 bytes.

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "game/network/codec/region_key.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace region_loader {

class RegionCache {
 public:
  explicit RegionCache(std::size_t capacity);

  // The entry's data (a shared handle), now the most recent; none when absent.
  std::optional<voxel::compression_as::CompressedBrickTree> get(const chunk::RegionKey& key);
  void put(const chunk::RegionKey& key, voxel::compression_as::CompressedBrickTree data);
  // Whether the key was present.
  bool remove(const chunk::RegionKey& key);
  // Drops the least recently used entry; false when the cache was empty.
  bool evict_least_recent();

  // Without touching the order.
  bool contains(const chunk::RegionKey& key) const { return index_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  // The least recently used key, none when empty.
  std::optional<chunk::RegionKey> least_recent() const;
  // Calls `visit` with each entry's key and data, most recent first, without touching the order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [key, data] : entries_) visit(key, data);
  }

 private:
  using Entry = std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTree>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recent first
  absl::flat_hash_map<chunk::RegionKey, std::list<Entry>::iterator> index_;
};

}  // namespace region_loader
