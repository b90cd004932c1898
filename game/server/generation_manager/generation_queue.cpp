/*
 * Keeps one entry per waiting key in `queued_`, which `push` and `want` both reach through
 * `enter`; the heap, the players' marks and the turns only refer to such entries. An entry can
 * vanish while references to it remain, so heap entries and marks carry a number from
 * `next_sequence_` that is checked against the entry when they surface. `pop` tries the server's
 * wants, then walks `turns_`, and moves the chosen key to `in_flight_` through `take`. There is no
 * locking here, so calls must not overlap.
 */
#include "game/server/generation_manager/generation_queue.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace generation_manager {

void GenerationQueue::push(std::uint32_t priority, const RegionKey& key) {
  Queued* queued = enter(priority, key);
  if (queued == nullptr) return;
  // Compared with `push_priority`, not `priority`, which a player's want may have lowered. A key
  // wanted at 2 and pushed at 9 still gets a new heap entry when pushed at 5.
  if (queued->pushed && priority >= queued->push_priority) return;
  if (!queued->pushed) ++pushed_;
  queued->pushed = true;
  queued->push_priority = priority;
  // The entry and its heap entry must share this number: `pop_pushed` accepts no other, so an
  // earlier, higher heap entry for the key goes stale here.
  queued->push_sequence = next_sequence_;
  pushed_heap_.push({priority, next_sequence_++, key});
  join_turns({0, true});
  compact_if_stale();
}

GenerationQueue::Queued* GenerationQueue::enter(std::uint32_t priority, const RegionKey& key) {
  if (in_flight_.contains(key)) return nullptr;
  auto found = queued_.find(key);
  if (found == queued_.end()) {
    // Tested for new keys only, so a full queue still lets a queued key be lowered or shared.
    if (queued_.size() >= kMaxQueued) return nullptr;
    Queued& queued = queued_[key];
    queued.priority = priority;
    queued.entered = next_sequence_++;
    // Points into a flat_hash_map, so it is good only until the next insertion. The caller must
    // mark the entry as pushed or count a want, or no `release` would ever remove it.
    return &queued;
  }
  found->second.priority = std::min(found->second.priority, priority);
  return &found->second;
}

bool GenerationQueue::holds(const Mark& mark) const {
  auto found = queued_.find(mark.key);
  // Popped since, or popped and queued again: this set's hold ended with the pop.
  return found != queued_.end() && found->second.entered == mark.entered;
}

void GenerationQueue::release(const Mark& mark) {
  auto found = queued_.find(mark.key);
  if (found == queued_.end() || found->second.entered != mark.entered) return;
  if (--found->second.wanted_by == 0 && !found->second.pushed) queued_.erase(found);
}

void GenerationQueue::join_turns(Turn turn) {
  bool& in_turns = turn.pushed ? pushed_in_turns_ : wanted_[turn.who].in_turns;
  if (in_turns) return;
  in_turns = true;
  // Just behind the next turn: everyone already waiting is served first.
  turns_.insert(turns_.begin() + static_cast<std::ptrdiff_t>(std::min(turn_, turns_.size())), turn);
  // Steps past the newcomer so the same requester stays next. With turns [1, 2] and 2 next
  // (`turn_` 1), adding 3 gives [1, 3, 2] and `turn_` 2: the order is 2, 1, 3.
  turn_ = std::min(turn_, turns_.size() - 1) + 1;
}

void GenerationQueue::leave_turns(std::uint64_t who) {
  auto player = wanted_.find(who);
  if (player == wanted_.end()) return;
  if (player->second.in_turns) {
    auto turn = std::find_if(turns_.begin(), turns_.end(), [&](const Turn& t) { return !t.pushed && t.who == who; });
    // Erasing an earlier place shifts the rest down. With [1, 2, 3] and `turn_` 1, removing 1
    // leaves [2, 3], and `turn_` 0 still means player 2.
    if (static_cast<std::size_t>(turn - turns_.begin()) < turn_) --turn_;
    turns_.erase(turn);
  }
  wanted_.erase(player);
}

void GenerationQueue::want(WantedBy owner, std::span<const WantedKey> keys) {
  auto& sets = wanted_[owner.who].sets;
  std::vector<Mark> before = std::move(sets[owner.set].marks);
  std::size_t others = 0;
  for (const auto& [set, held] : sets) others += set == owner.set ? 0 : held.marks.size();
  // The inner min keeps the unsigned subtraction from wrapping. With 200 marks in the other sets,
  // this one may hold 56.
  const std::size_t room = kMaxWantedPerPlayer - std::min(others, kMaxWantedPerPlayer);
  std::vector<Mark> now;
  now.reserve(std::min(room, keys.size()));
  // The new holds first, so keys wanted before and now stay queued.
  for (const WantedKey& wanted : keys) {
    if (now.size() >= room) break;
    Queued* queued = enter(wanted.priority, wanted.key);
    // A refused key uses up no room, and the loop goes on because a later key may already be
    // queued. A key listed twice gets two marks and two counts, released one by one.
    if (queued == nullptr) continue;
    ++queued->wanted_by;
    now.push_back({wanted.key, queued->entered, wanted.priority});
  }
  for (const Mark& mark : before) release(mark);
  if (now.empty()) {
    sets.erase(owner.set);
    // This destroys the map `sets` refers to, so `sets` must not be used afterwards.
    if (sets.empty()) leave_turns(owner.who);
  } else {
    sets[owner.set] = {std::move(now), 0};
    if (owner.who != kServer) join_turns({owner.who, false});
  }
  compact_if_stale();
}

void GenerationQueue::forget(std::uint64_t who) {
  auto found = wanted_.find(who);
  if (found == wanted_.end()) return;
  // Moved out first because `leave_turns` erases the player, and the marks are still needed for
  // `release`.
  auto sets = std::move(found->second.sets);
  leave_turns(who);
  for (const auto& [set, held] : sets)
    for (const Mark& mark : held.marks) release(mark);
  compact_if_stale();
}

std::vector<std::uint64_t> GenerationQueue::wanting() const {
  std::vector<std::uint64_t> who;
  who.reserve(wanted_.size());
  for (const auto& [id, player] : wanted_) who.push_back(id);
  return who;
}

// Counts marks, including those of keys popped since the set was last replaced; `want` counts
// other sets the same way against the cap.
std::size_t GenerationQueue::wanted_by(std::uint64_t who) const {
  auto found = wanted_.find(who);
  if (found == wanted_.end()) return 0;
  std::size_t count = 0;
  for (const auto& [set, held] : found->second.sets) count += held.marks.size();
  return count;
}

void GenerationQueue::take(absl::flat_hash_map<RegionKey, Queued>::iterator found) {
  if (found->second.pushed) --pushed_;
  // Must precede the erase, which destroys the key `found` refers to. Marks of other players need
  // no update: they no longer match any entry.
  in_flight_.insert(found->first);
  queued_.erase(found);
}

std::optional<RegionKey> GenerationQueue::pop_wanted(std::uint64_t who) {
  auto player = wanted_.find(who);
  if (player == wanted_.end()) return std::nullopt;
  // Only the first live mark of each set competes, which relies on callers listing keys nearest
  // first. Sets with priorities {1, 4} and {2} give 1, 2, 4.
  Set* nearest = nullptr;
  std::uint8_t nearest_set = 0;
  for (auto& [set, held] : player->second.sets) {
    // Marks only ever go stale: a key that left the queue comes back, if at all, as a new stay.
    while (held.next < held.marks.size() && !holds(held.marks[held.next])) ++held.next;
    if (held.next == held.marks.size()) continue;
    // Equal priorities: the lower set first, so the order never depends on the map's.
    if (nearest == nullptr || std::tie(held.marks[held.next].priority, set) <
                                  std::tie(nearest->marks[nearest->next].priority, nearest_set)) {
      nearest = &held;
      nearest_set = set;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  const RegionKey key = nearest->marks[nearest->next++].key;
  take(queued_.find(key));
  return key;
}

std::optional<RegionKey> GenerationQueue::pop_pushed() {
  while (!pushed_heap_.empty()) {
    const HeapEntry top = pushed_heap_.top();
    pushed_heap_.pop();
    auto found = queued_.find(top.key);
    // Lowered or taken since.
    if (found == queued_.end() || !found->second.pushed || found->second.push_sequence != top.sequence) continue;
    take(found);
    return top.key;
  }
  return std::nullopt;
}

std::optional<RegionKey> GenerationQueue::pop() {
  if (std::optional<RegionKey> key = pop_wanted(kServer)) return key;
  while (!turns_.empty()) {
    // `turn_` may stand one past the end, after the last place was served, joined or erased. Each
    // failed turn below removes a place, so the loop ends.
    if (turn_ >= turns_.size()) turn_ = 0;
    const Turn turn = turns_[turn_];
    std::optional<RegionKey> key = turn.pushed ? pop_pushed() : pop_wanted(turn.who);
    if (key) {
      ++turn_;
      return key;
    }
    // Nothing left (its keys popped in others' turns, or in flight): out of the turns until it wants keys again.
    turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(turn_));
    // `turn_` stays put, as the next requester has slid into this place. The flag must be cleared,
    // or `join_turns` would never let this one back in.
    if (turn.pushed) {
      pushed_in_turns_ = false;
    } else {
      wanted_.at(turn.who).in_turns = false;
    }
  }
  return std::nullopt;
}

void GenerationQueue::on_regions_generated(const RegionsGenerated& event) {
  for (const GeneratedRegion& region : event.regions) {
    in_flight_.erase(region.key);
    // An announced key leaves even if it was never popped and players still want it; their marks
    // and its heap entry go stale.
    auto found = queued_.find(region.key);
    if (found == queued_.end()) continue;
    if (found->second.pushed) --pushed_;
    queued_.erase(found);
  }
  compact_if_stale();
}

std::optional<std::uint32_t> GenerationQueue::priority(const RegionKey& key) const {
  auto found = queued_.find(key);
  if (found == queued_.end()) return std::nullopt;
  return found->second.priority;
}

void GenerationQueue::compact_if_stale() {
  // The 64 spares small heaps from constant rebuilding: with 8 pushed keys, the 81st heap entry
  // triggers it. The rebuild keeps the old sequence numbers, so ties keep their order and entries
  // still match.
  if (pushed_heap_.size() <= 2 * pushed_ + 64) return;
  std::vector<HeapEntry> live;
  live.reserve(pushed_);
  for (const auto& [key, queued] : queued_)
    if (queued.pushed) live.push_back({queued.push_priority, queued.push_sequence, key});
  pushed_heap_ = std::priority_queue<HeapEntry>(std::less<HeapEntry>(), std::move(live));
}

}  // namespace generation_manager
