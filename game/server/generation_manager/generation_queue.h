#pragma once
// The server's regions waiting to be generated. Region streaming pushes keys with a priority (smaller first); the
// installed generation manager pops them and announces the filled trees in RegionsGenerated, which the queue also
// takes to forget the keys. From its pop until its announcement a key is in flight, and pushes of it are ignored.
// Keys compare and hash on all 16 bytes, the three further bytes included.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "framework/context.h"
#include "game/network/codec/region_key.h"
#include "kestrine/kestrine.h"

namespace generation_manager {

using chunk::RegionKey;

// One generated region: a 256-cubed BrickTree object of the server's data context (with its compressed mirror) and
// the key exactly as it was popped.
struct GeneratedRegion {
  kestrine::Object object;
  RegionKey key;
};

// Raised by a generation manager, only with a non-empty list, after the commands that fill the objects were
// submitted; every consumer sees the same list, in order.
struct RegionsGenerated {
  std::vector<GeneratedRegion> regions;
};

class GenerationQueue {
 public:
  static constexpr auto handlers() { return framework::handlers(&GenerationQueue::on_regions_generated); }

  // Queues the key unless it is in flight; a queued key's priority can only be lowered.
  void push(std::uint32_t priority, const RegionKey& key);
  // The queued key of smallest priority (equal priorities in push order), now in flight; none when nothing is
  // queued.
  std::optional<RegionKey> pop();
  void on_regions_generated(const RegionsGenerated& event);

  std::size_t queued() const { return queued_.size(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  bool is_queued(const RegionKey& key) const { return queued_.contains(key); }
  bool is_in_flight(const RegionKey& key) const { return in_flight_.contains(key); }
  std::optional<std::uint32_t> priority(const RegionKey& key) const;

 private:
  struct Queued {
    std::uint32_t priority;
    std::uint64_t sequence;  // of the heap entry that stands for the key
  };
  struct HeapEntry {
    std::uint32_t priority;
    std::uint64_t sequence;
    RegionKey key;
    // std::priority_queue keeps the largest on top: invert, so the smallest priority, then the oldest, comes first.
    bool operator<(const HeapEntry& other) const {
      return priority != other.priority ? priority > other.priority : sequence > other.sequence;
    }
  };
  void add_to_heap(std::uint32_t priority, const RegionKey& key);
  // Heap entries of lowered or removed keys are skipped when they surface; when they outnumber the live ones the
  // heap is rebuilt, so it never grows beyond about twice the queue.
  void compact_if_stale();

  absl::flat_hash_map<RegionKey, Queued> queued_;
  absl::flat_hash_set<RegionKey> in_flight_;
  std::priority_queue<HeapEntry> heap_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace generation_manager
