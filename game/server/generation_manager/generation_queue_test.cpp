#include "game/server/generation_manager/generation_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "game/server/generation_manager/test_support.h"

namespace generation_manager {
namespace {

using testing::key;

struct Push {
  std::uint32_t priority;
  RegionKey key;
};
struct Pop {
  std::optional<RegionKey> expected;
};
// Announces the keys (a key may be listed twice, or never have been queued).
struct Announce {
  std::vector<RegionKey> keys;
};
struct Step : std::variant<Push, Pop, Announce> {
  using variant::variant;
};

const RegionKey A = key(0, 0, 0);
const RegionKey B = key(256, 0, 0);
const RegionKey C = key(0, 256, 0);
const RegionKey A2 = key(0, 0, 0, 8, 1);  // differs from A only in a trailing byte

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::size_t queued_after;
  std::size_t in_flight_after;
};

std::vector<Case> cases() {
  return {
      {"priority_order", {Push{5, A}, Push{3, B}, Push{4, C}, Pop{B}, Pop{C}, Pop{A}, Pop{}}, 0, 3},
      {"equal_priorities_in_push_order", {Push{1, C}, Push{1, A}, Push{1, B}, Pop{C}, Pop{A}, Pop{B}}, 0, 3},
      {"lowered_priority_moves_up", {Push{5, A}, Push{3, B}, Push{1, A}, Pop{A}, Pop{B}}, 0, 2},
      {"priority_never_raised", {Push{2, A}, Push{3, B}, Push{9, A}, Push{2, A}, Pop{A}, Pop{B}}, 0, 2},
      {"in_flight_push_ignored", {Push{5, A}, Pop{A}, Push{0, A}, Pop{}}, 0, 1},
      {"announced_key_can_queue_again", {Push{5, A}, Pop{A}, Announce{{A}}, Push{7, A}, Pop{A}}, 0, 1},
      {"trailing_bytes_kept_apart", {Push{5, A}, Push{4, A2}, Pop{A2}, Push{1, A}, Pop{A}, Pop{}}, 0, 2},
      {"announce_leaves_queue_and_flight", {Push{1, A}, Push{2, B}, Pop{A}, Announce{{A, B}}, Pop{}}, 0, 0},
      {"announce_twice_or_unknown", {Push{1, A}, Push{2, B}, Pop{A}, Announce{{A, A, C}}, Pop{B}}, 0, 1},
      {"empty_pop", {Pop{}}, 0, 0},
  };
}

TEST(GenerationQueue, PushPopTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GenerationQueue queue;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (const auto* push = std::get_if<Push>(&c.steps[i])) {
        queue.push(push->priority, push->key);
      } else if (const auto* pop = std::get_if<Pop>(&c.steps[i])) {
        EXPECT_EQ(queue.pop(), pop->expected);
      } else {
        RegionsGenerated event;
        for (const RegionKey& k : std::get<Announce>(c.steps[i]).keys) event.regions.push_back({{}, k});
        queue.on_regions_generated(event);
      }
    }
    EXPECT_EQ(queue.queued(), c.queued_after);
    EXPECT_EQ(queue.in_flight(), c.in_flight_after);
  }
}

// Many lowered priorities and removals leave stale heap entries behind; the queue still serves every key once, in
// order, and forgets the stale ones.
TEST(GenerationQueue, RepeatedLoweringServesEachKeyOnce) {
  GenerationQueue queue;
  for (int round = 1000; round > 0; --round)
    for (int i = 0; i < 8; ++i) queue.push(static_cast<std::uint32_t>(round * 8 + i), key(i * 256, 0, 0));
  std::vector<int> order;
  while (auto k = queue.pop()) order.push_back(k->x / 256);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

std::vector<WantedKey> row_of_keys(int first, int count, std::uint8_t lod = 8) {
  std::vector<WantedKey> keys;
  for (int i = 0; i < count; ++i)
    keys.push_back({static_cast<std::uint32_t>(i), key((first + i) * (1 << lod), 0, 0, lod)});
  return keys;
}

// A player's wanted keys follow what it asks for now: keys it asked for before and no longer does leave the queue,
// unless another player still wants them, they were pushed, or they are in flight.
TEST(GenerationQueue, KeysNobodyWantsAnyMoreLeaveTheQueue) {
  GenerationQueue queue;
  queue.want({1, 8}, row_of_keys(0, 4));  // keys 0-3
  queue.want({2, 8}, row_of_keys(3, 2));  // keys 3-4: 3 shared
  queue.push(9, key(2 * 256, 0, 0));      // key 2 pushed as well
  EXPECT_EQ(queue.queued(), 5u);
  ASSERT_EQ(queue.pop(), key(0, 0, 0));   // in flight
  queue.want({1, 8}, row_of_keys(10, 1));  // player 1 moves on
  EXPECT_EQ(queue.in_flight(), 1u);
  EXPECT_FALSE(queue.is_queued(key(256, 0, 0)));  // nobody wants it
  EXPECT_TRUE(queue.is_queued(key(2 * 256, 0, 0)));  // pushed
  EXPECT_TRUE(queue.is_queued(key(3 * 256, 0, 0)));  // player 2 still wants it
  EXPECT_TRUE(queue.is_queued(key(10 * 256, 0, 0)));
  EXPECT_EQ(queue.wanted_by(1), 1u);

  // Sets of one player are replaced on their own; a player's keys go with it.
  queue.want({2, 9}, row_of_keys(0, 3, 9));
  queue.want({2, 8}, {});
  EXPECT_FALSE(queue.is_queued(key(3 * 256, 0, 0)));
  EXPECT_FALSE(queue.is_queued(key(4 * 256, 0, 0)));
  EXPECT_EQ(queue.wanted_by(2), 3u);
  queue.forget(2);
  queue.forget(1);
  EXPECT_EQ(queue.wanted_by(2), 0u);
  EXPECT_TRUE(queue.wanting().empty());
  EXPECT_EQ(queue.queued(), 1u);  // the pushed key
  EXPECT_EQ(queue.pop(), key(2 * 256, 0, 0));

  // A key popped, announced and wanted again is a new stay: the old set's release leaves it alone.
  queue.on_regions_generated(RegionsGenerated{{{{}, key(0, 0, 0)}}});
  queue.want({3, 8}, row_of_keys(0, 1));
  ASSERT_EQ(queue.pop(), key(0, 0, 0));
  queue.on_regions_generated(RegionsGenerated{{{{}, key(0, 0, 0)}}});
  queue.want({4, 8}, row_of_keys(0, 1));
  queue.forget(3);
  EXPECT_TRUE(queue.is_queued(key(0, 0, 0)));
}

// However much one player asks for, it holds at most its share; all players together at most the queue's cap.
TEST(GenerationQueue, PlayersAndTheWholeQueueAreCapped) {
  GenerationQueue queue;
  const std::size_t cap = GenerationQueue::kMaxWantedPerPlayer;
  for (int round = 0; round < 50; ++round) {
    queue.want({1, 8}, row_of_keys(round * 1000, 1000, 8));
    queue.want({1, 9}, row_of_keys(round * 1000, 1000, 9));
    queue.want({1, 10}, row_of_keys(round * 1000, 1000, 10));
    EXPECT_LE(queue.wanted_by(1), cap);
  }
  EXPECT_EQ(queue.queued(), cap);
  EXPECT_EQ(queue.wanted_by(1), cap);

  for (std::uint64_t who = 2; who < 200; ++who) queue.want({who, 8}, row_of_keys(static_cast<int>(who) * 1000, 1000));
  for (int i = 0; i < 20000; ++i) queue.push(1, key(i * 256, 256, 0));
  EXPECT_EQ(queue.queued(), GenerationQueue::kMaxQueued);
  // Popping makes room again.
  ASSERT_TRUE(queue.pop().has_value());
  queue.push(0, key(0, 512, 0));
  EXPECT_TRUE(queue.is_queued(key(0, 512, 0)));
}

// The queue, the chunk streamer and the region loader all take RegionsGenerated: the framework hands the one event
// to every handler, system by system in installation order.
std::vector<std::pair<int, const RegionsGenerated*>> seen;
template <int N>
struct Consumer {
  static constexpr auto handlers() { return framework::handlers(&Consumer::on_regions_generated); }
  void on_regions_generated(const RegionsGenerated& event) { seen.emplace_back(N, &event); }
};

TEST(GenerationQueue, EveryConsumerSeesOneAnnouncementInInstallationOrder) {
  seen.clear();
  framework::Context server;
  server.flush(framework::InstallSystem::of<Consumer<2>>(), framework::InstallSystem::of<GenerationQueue>(),
               framework::InstallSystem::of<Consumer<1>>());
  server.get_mut<GenerationQueue>()->push(0, A);
  ASSERT_EQ(server.get_mut<GenerationQueue>()->pop(), A);
  server.flush(RegionsGenerated{{{{}, A}}});
  EXPECT_EQ(server.get<GenerationQueue>()->in_flight(), 0u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 2);
  EXPECT_EQ(seen[1].first, 1);
  EXPECT_EQ(seen[0].second, seen[1].second);
}

}  // namespace
}  // namespace generation_manager
