#pragma once
// The server's regions waiting to be generated. Region streaming pushes keys with a priority (smaller first); the
// installed generation manager pops them and announces the filled trees in RegionsGenerated, which the queue also
// takes to forget the keys. From its pop until its announcement a key is in flight, and pushes of it are ignored.
// Keys compare and hash on all 16 bytes, the three further bytes included.
//
// The keys come from what players ask for, so the queue is bounded. Producers that ask on behalf of a player name
// the keys it wants now with `want`, which replaces what that player wanted before in the same set (a request
// level, say): keys it no longer wants and nobody else does leave the queue. One player holds at most
// kMaxWantedPerPlayer keys over its sets, and the queue holds at most kMaxQueued keys in all; keys past either cap
// are not queued (a client asks again). A player's keys go with `forget`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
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

// One set of keys a producer wants on behalf of a player (`who`, the producer's own number for it): `set` tells
// apart the sets one player has at a time, each replaced on its own.
struct WantedBy {
  std::uint64_t who = 0;
  std::uint8_t set = 0;
};

struct WantedKey {
  std::uint32_t priority;
  RegionKey key;
};

class GenerationQueue {
 public:
  static constexpr auto handlers() { return framework::handlers(&GenerationQueue::on_regions_generated); }

  static constexpr std::size_t kMaxWantedPerPlayer = 256;
  static constexpr std::size_t kMaxQueued = 8192;

  // Queues the key unless it is in flight; a queued key's priority can only be lowered. Such a key stays until it
  // is popped. Past kMaxQueued a new key is not queued.
  void push(std::uint32_t priority, const RegionKey& key);
  // Makes `keys` (nearest first) what `owner` wants now: each is queued as by push, as far as the player's and the
  // queue's caps allow, and the keys this set wanted before that no one wants any more leave the queue. Keys in
  // flight are left to their generation.
  void want(WantedBy owner, std::span<const WantedKey> keys);
  // Drops every set of the player, as `want` with no keys does.
  void forget(std::uint64_t who);
  // The players that want keys now.
  std::vector<std::uint64_t> wanting() const;
  std::size_t wanted_by(std::uint64_t who) const;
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
    std::uint64_t entered;   // the sequence when the key was queued; an owner's mark of this stay in the queue
    std::uint32_t wanted_by = 0;  // sets that want the key now
    bool pushed = false;          // queued by push: stays until popped
  };
  struct Mark {
    RegionKey key;
    std::uint64_t entered;
  };
  // Queues or lowers the key; its entry, or null when it is in flight or the queue is full.
  Queued* enter(std::uint32_t priority, const RegionKey& key);
  // One set's hold on a key ends; the key leaves the queue when nothing else holds it.
  void release(const Mark& mark);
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
  absl::flat_hash_map<std::uint64_t, absl::flat_hash_map<std::uint8_t, std::vector<Mark>>> wanted_;
  std::priority_queue<HeapEntry> heap_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace generation_manager
