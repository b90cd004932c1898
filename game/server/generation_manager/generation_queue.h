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
//
// Pops take turns: each player with queued keys gets the next pop in its turn, and takes its own nearest key (the
// smallest priority it gave, over its sets), so players asking for many keys every tick cannot keep another's few
// from ever coming; a key several players want is generated once, for all of them, and leaves each one's share.
// A player joining the turns (or coming back to them) is served after every player already in them. The keys pushed
// without a player take one turn between them, in priority order. The server's own wants (kServer: the chunks the
// players provoke, a few a tick) come before any turn: the ground around every player matters more than the coarse
// regions beyond it.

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
  // The `who` of the server's own wants, served before any player's turn.
  static constexpr std::uint64_t kServer = ~std::uint64_t{0};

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
  // The next key, now in flight: the server's own nearest, else the nearest of the player whose turn it is (of the
  // pushed keys, the smallest priority, equal priorities in push order); none when nothing is queued.
  std::optional<RegionKey> pop();
  void on_regions_generated(const RegionsGenerated& event);

  std::size_t queued() const { return queued_.size(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  bool is_queued(const RegionKey& key) const { return queued_.contains(key); }
  bool is_in_flight(const RegionKey& key) const { return in_flight_.contains(key); }
  std::optional<std::uint32_t> priority(const RegionKey& key) const;

 private:
  struct Queued {
    std::uint32_t priority;       // the smallest given
    std::uint64_t entered;        // unique to this stay in the queue; an owner's mark of it
    std::uint32_t wanted_by = 0;  // sets that want the key now
    bool pushed = false;          // queued by push: stays until popped
    std::uint32_t push_priority = 0;
    std::uint64_t push_sequence = 0;  // of the heap entry that stands for the pushed key
  };
  struct Mark {
    RegionKey key;
    std::uint64_t entered;
    std::uint32_t priority;  // the one this set gave
  };
  // One set's keys in the order wanted (nearest first); those before `next` have left the queue since.
  struct Set {
    std::vector<Mark> marks;
    std::size_t next = 0;
  };
  struct Player {
    absl::flat_hash_map<std::uint8_t, Set> sets;
    bool in_turns = false;
  };
  // One place in the turns: a player, or the pushed keys.
  struct Turn {
    std::uint64_t who;
    bool pushed;
  };
  // Queues or lowers the key; its entry, or null when it is in flight or the queue is full.
  Queued* enter(std::uint32_t priority, const RegionKey& key);
  // One set's hold on a key ends; the key leaves the queue when nothing else holds it.
  void release(const Mark& mark);
  bool holds(const Mark& mark) const;
  // Puts the requester last in the turns, unless it is in them.
  void join_turns(Turn turn);
  // The player leaves the turns and the queue's books (its sets are already gone or released by the caller).
  void leave_turns(std::uint64_t who);
  // The player's nearest key still queued, now in flight; none when it has none.
  std::optional<RegionKey> pop_wanted(std::uint64_t who);
  std::optional<RegionKey> pop_pushed();
  // The queued key goes in flight.
  void take(absl::flat_hash_map<RegionKey, Queued>::iterator found);
  struct HeapEntry {
    std::uint32_t priority;
    std::uint64_t sequence;
    RegionKey key;
    // std::priority_queue keeps the largest on top: invert, so the smallest priority, then the oldest, comes first.
    bool operator<(const HeapEntry& other) const {
      return priority != other.priority ? priority > other.priority : sequence > other.sequence;
    }
  };
  // Heap entries of lowered or taken pushed keys are skipped when they surface; when they outnumber the live ones
  // the heap is rebuilt, so it never grows beyond about twice the pushed keys.
  void compact_if_stale();

  absl::flat_hash_map<RegionKey, Queued> queued_;
  absl::flat_hash_set<RegionKey> in_flight_;
  absl::flat_hash_map<std::uint64_t, Player> wanted_;
  std::priority_queue<HeapEntry> pushed_heap_;  // the pushed keys
  std::size_t pushed_ = 0;                      // queued keys that were pushed
  bool pushed_in_turns_ = false;
  std::vector<Turn> turns_;  // players (kServer never) and the pushed keys
  std::size_t turn_ = 0;     // whose turn is next
  std::uint64_t next_sequence_ = 0;
};

}  // namespace generation_manager
