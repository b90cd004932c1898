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

// Pops take turns between the players with queued keys, each taking its own nearest; the server's own wants come
// before any turn, and the pushed keys take one turn between them.
struct Want {
  std::uint64_t who;
  std::uint8_t set;
  std::vector<WantedKey> keys;
};
struct Forget {
  std::uint64_t who;
};
struct TurnStep : std::variant<Want, Forget, Push, Pop> {
  using variant::variant;
};
struct TurnCase {
  std::string name;
  std::vector<TurnStep> steps;
};

std::vector<TurnCase> turn_cases() {
  const RegionKey a1 = key(0, 0, 0), a2 = key(256, 0, 0), a3 = key(512, 0, 0);
  const RegionKey b1 = key(0, 256, 0), b2 = key(256, 256, 0), b3 = key(512, 256, 0);
  const RegionKey c1 = key(0, 512, 0), s1 = key(0, 0, 256), s2 = key(256, 0, 256);
  const RegionKey l9 = key(0, 0, 512, 9), l10 = key(0, 0, 1024, 10);
  constexpr std::uint64_t kServer = GenerationQueue::kServer;
  return {
      {"players_take_turns_each_nearest_first",
       {Want{1, 8, {{0, a1}, {1, a2}}}, Want{2, 8, {{5, b1}, {6, b2}}}, Pop{a1}, Pop{b1}, Pop{a2}, Pop{b2}, Pop{}}},
      {"one_players_sets_merge_nearest_first",
       {Want{1, 8, {{1, a1}, {4, a2}}}, Want{1, 9, {{2, l9}}}, Want{1, 10, {{3, l10}}}, Pop{a1}, Pop{l9}, Pop{l10},
        Pop{a2}, Pop{}}},
      {"equal_priorities_lower_set_first", {Want{1, 9, {{1, l9}}}, Want{1, 8, {{1, a1}}}, Pop{a1}, Pop{l9}}},
      // Player 1's turn takes the shared key for both; player 2's turn goes on to its next.
      {"a_shared_key_is_generated_once",
       {Want{1, 8, {{0, s1}, {1, a1}}}, Want{2, 8, {{0, s1}, {1, b1}}}, Pop{s1}, Pop{b1}, Pop{a1}, Pop{}}},
      // Player 3 comes while player 2 still waits for its turn: it waits for 2's and 1's.
      {"a_newcomer_waits_for_everyone_in_the_turns",
       {Want{1, 8, {{0, a1}, {1, a2}, {2, a3}}}, Want{2, 8, {{0, b1}, {1, b2}, {2, b3}}}, Pop{a1},
        Want{3, 8, {{0, c1}}}, Pop{b1}, Pop{a2}, Pop{c1}, Pop{b2}, Pop{a3}, Pop{b3}, Pop{}}},
      {"the_servers_wants_come_before_any_turn",
       {Want{1, 8, {{0, a1}}}, Want{kServer, 8, {{3, s1}, {4, s2}}}, Pop{s1}, Pop{s2}, Pop{a1}}},
      {"pushed_keys_take_one_turn",
       {Push{0, s1}, Push{0, s2}, Want{1, 8, {{5, a1}, {6, a2}}}, Pop{s1}, Pop{a1}, Pop{s2}, Pop{a2}, Pop{}}},
      // Player 1 leaves after its turn: player 2's comes next, not 3's.
      {"a_forgotten_player_leaves_the_turns",
       {Want{1, 8, {{0, a1}, {1, a2}}}, Want{2, 8, {{0, b1}}}, Want{3, 8, {{0, c1}}}, Pop{a1}, Forget{1}, Pop{b1},
        Pop{c1}, Pop{}}},
      // Player 1 found nothing in its turn (player 2 took the key they share) and left the turns; wanting again, it
      // comes back behind player 2.
      {"a_player_back_in_the_turns_comes_last",
       {Want{2, 8, {{0, s1}, {1, b1}, {2, b2}}}, Want{1, 8, {{0, s1}}}, Pop{s1}, Pop{b1}, Want{1, 8, {{0, a1}}},
        Pop{b2}, Pop{a1}, Pop{}}},
  };
}

TEST(GenerationQueue, TurnsTable) {
  for (const TurnCase& c : turn_cases()) {
    SCOPED_TRACE(c.name);
    GenerationQueue queue;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (const auto* want = std::get_if<Want>(&c.steps[i])) {
        queue.want({want->who, want->set}, want->keys);
      } else if (const auto* forget = std::get_if<Forget>(&c.steps[i])) {
        queue.forget(forget->who);
      } else if (const auto* push = std::get_if<Push>(&c.steps[i])) {
        queue.push(push->priority, push->key);
      } else {
        EXPECT_EQ(queue.pop(), std::get<Pop>(c.steps[i]).expected);
      }
    }
  }
}

// 28 players ask every tick for 64 fresh keys at each of three levels, all nearer than any of a newcomer's 8; the
// manager pops the generation budget a tick and announces them. The newcomer's turns still come: each of the 29
// players is served once in 29 pops, so its 8 keys come within 8 x 29 pops.
TEST(GenerationQueue, ANewcomersKeysComeWithinItsTurnsDuringAFlood) {
  constexpr int kFlooders = 28;
  constexpr int kBudget = 11;  // the built-in generation budget
  constexpr std::uint64_t kNewcomer = 100;
  constexpr int kMostTicks = (8 * (kFlooders + 1) + kBudget - 1) / kBudget;
  GenerationQueue queue;
  std::vector<RegionKey> lacking;  // the newcomer's keys not popped yet
  for (int i = 0; i < 8; ++i) lacking.push_back(key(i * 256, 1 << 20, 0));
  int fresh = 0;
  int ticks = 0;
  for (; ticks < 10 * kMostTicks && !lacking.empty(); ++ticks) {
    for (std::uint64_t who = 1; who <= kFlooders; ++who) {
      for (std::uint8_t level : {std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{10}}) {
        std::vector<WantedKey> keys;
        for (std::uint32_t i = 0; i < 64; ++i, ++fresh) keys.push_back({i, key(fresh << level, 0, 0, level)});
        queue.want({who, level}, keys);
      }
    }
    // Its client asks again, every tick, for what it lacks.
    std::vector<WantedKey> keys;
    for (std::size_t i = 0; i < lacking.size(); ++i)
      keys.push_back({static_cast<std::uint32_t>(1000 + i), lacking[i]});
    queue.want({kNewcomer, 8}, keys);
    RegionsGenerated generated;
    for (int i = 0; i < kBudget; ++i) {
      const std::optional<RegionKey> popped = queue.pop();
      ASSERT_TRUE(popped.has_value());
      std::erase(lacking, *popped);
      generated.regions.push_back({{}, *popped});
    }
    queue.on_regions_generated(generated);
    EXPECT_LE(queue.queued(), GenerationQueue::kMaxQueued);
  }
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " of the newcomer's 8 keys still lacking after " << ticks
                               << " ticks";
  EXPECT_LE(ticks, kMostTicks);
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
