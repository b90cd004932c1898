#include "game/server/region_loader/region_loader.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "game/server/region_loader/region_assembly.h"
#include "game/server/storage/records.h"
#include "game/world/components.h"
#include "tarnlock/lib.h"

namespace region_loader {

using voxel::compression_as::CompressedBrickTree;
using voxel::compression_as::CompressionAs;
using ScaledCell = chunk::ChunkMaskMap::ScaledCell;

namespace {

std::uint32_t wrapping_distance(std::int32_t a, std::int32_t b) {
  const std::uint32_t difference = static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b);
  return static_cast<std::int32_t>(difference) < 0 ? 0u - difference : difference;
}

std::uint32_t chebyshev(const glm::ivec3& a, const glm::ivec3& b) {
  return std::max({wrapping_distance(a.x, b.x), wrapping_distance(a.y, b.y), wrapping_distance(a.z, b.z)});
}

std::int32_t scaled(std::int32_t cell, std::uint32_t shift) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(cell) << shift);
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

chunk::RegionKey key_of(const ScaledCell& cell, std::uint8_t level) {
  const std::int32_t mask = static_cast<std::int32_t>(~0u << (level & 31));
  return chunk::RegionKey{cell.position.x & mask, cell.position.y & mask, cell.position.z & mask, level, {}};
}

}  // namespace

std::vector<ScaledCell> requested_cells(const chunk::ChunkMaskMap& set, std::uint8_t level,
                                        const glm::ivec3& player) {
  struct Candidate {
    ScaledCell cell;
    std::uint32_t order = 0;  // in the set's iteration order, so equal distances keep it
  };
  auto nearer = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.cell.distance, a.order) < std::tie(b.cell.distance, b.order);
  };
  const std::uint32_t shift = level & 31u;
  // No cell of a block lies farther from the block's own corner than three cells.
  const std::uint64_t block_reach = std::uint64_t{kMaxRequestDistance} + (std::uint64_t{3} << shift);
  // The nearest kMaxRequestCells so far, the farthest on top: a set of any size costs bounded memory.
  std::vector<Candidate> nearest;
  nearest.reserve(std::min(set.cell_count(), kMaxRequestCells));
  std::uint32_t order = 0;
  std::size_t visited = 0;
  for (const auto& [key, mask] : set) {
    if (visited >= kMaxVisitedCells) break;
    // A sound set keys each block by its first cell; any other key comes from a peer and would name cells twice
    // or slip cells of the load range past its subtraction.
    if (((key[0] | key[1] | key[2]) & 3) != 0) continue;
    const glm::ivec3 block_corner(scaled(key[0], shift), scaled(key[1], shift), scaled(key[2], shift));
    if (chebyshev(block_corner, player) > block_reach) {
      order += static_cast<std::uint32_t>(__builtin_popcountll(mask));
      continue;
    }
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const int i = __builtin_ctzll(bits);
      const glm::ivec3 corner(scaled(wrapping_add(key[0], i & 3), shift),
                              scaled(wrapping_add(key[1], (i >> 2) & 3), shift),
                              scaled(wrapping_add(key[2], i >> 4), shift));
      ++visited;
      const Candidate candidate{{chebyshev(corner, player), corner}, order++};
      if (candidate.cell.distance > kMaxRequestDistance) continue;
      if (nearest.size() < kMaxRequestCells) {
        nearest.push_back(candidate);
        std::push_heap(nearest.begin(), nearest.end(), nearer);
      } else if (nearer(candidate, nearest.front())) {
        std::pop_heap(nearest.begin(), nearest.end(), nearer);
        nearest.back() = candidate;
        std::push_heap(nearest.begin(), nearest.end(), nearer);
      }
    }
  }
  std::sort_heap(nearest.begin(), nearest.end(), nearer);
  std::vector<ScaledCell> cells;
  cells.reserve(nearest.size());
  for (const Candidate& candidate : nearest) cells.push_back(candidate.cell);
  return cells;
}

std::uint64_t answered_cost(const CompressedBrickTree& data) {
  std::uint64_t cost = REGION_FIXED_COST;
  for (const auto& cell : data.inner().contents)
    if (const auto* sparse = std::get_if<voxel::compression_as::Sparse>(&cell)) cost += sparse->bytes().size();
  return cost;
}

RegionLoader::RegionLoader(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  last_active = next_tick();
}

timing::Instant RegionLoader::next_tick() const {
  auto timer = deps_.get<timing::TickTimer>();
  return timer->last() + timer->interval();
}

void RegionLoader::on_region_request(const RegionRequest& request) {
  if (std::find(askers_this_tick.begin(), askers_this_tick.end(), request.player) == askers_this_tick.end())
    askers_this_tick.push_back(request.player);
  const bool again = asks_again(request);
  // Answered with nothing instead, the request would come back and meet the same players ahead of it in every tick.
  if (again || answer_waits(request.player) || tick_budget_spent()) {
    // Requests of players who left would be answered to nobody; dropped here, the list stays one per player.
    {
      auto world = deps_.get<game::world::EntityWorld>();
      const ecs::World& entities = world->world();
      std::erase_if(waiting_requests,
                    [&](const WaitingRequest& w) { return !entities.has<game::world::Provoker>(w.request.player); });
    }
    auto same = std::find_if(waiting_requests.begin(), waiting_requests.end(),
                             [&](const WaitingRequest& w) { return w.request.player == request.player; });
    if (same != waiting_requests.end()) {
      *same = {request, again};
    } else {
      waiting_requests.push_back({request, again});
    }
    return;
  }
  answer_or_stop(request);
}

bool RegionLoader::asks_again(const RegionRequest& request) const {
  if (request.level < chunk::kMinRegionLevel || request.level > chunk::kMaxRegionLevel) return false;
  auto last = last_answered.find(request.player);
  if (last == last_answered.end()) return false;
  for (const chunk::RegionKey& key : last->second[request.level - chunk::kMinRegionLevel]) {
    const glm::ivec3 cell(key.x >> request.level, key.y >> request.level, key.z >> request.level);
    if (request.regions.masks.contains(cell)) return true;
  }
  return false;
}

bool RegionLoader::answer_waits(ecs::Entity player) const {
  return std::any_of(pending_answers.begin(), pending_answers.end(),
                     [&](const PendingAnswer& a) { return a.player == player; });
}

void RegionLoader::renew_tick_budgets(const timing::Tick&) {
  tree_answers_this_tick = 0;
  rebuilds_this_tick = 0;
  answer_bytes_this_tick = 0;
  store_budget = StoreBudget(store_time_budget, store_byte_budget);
  askers_last_tick = askers_this_tick.size();
  askers_this_tick.clear();
  {
    auto world = deps_.get<game::world::EntityWorld>();
    absl::erase_if(last_answered,
                   [&](const auto& entry) { return !world->world().has<game::world::Provoker>(entry.first); });
  }
  take_ready();
  answer_waiting(false);
}

void RegionLoader::answer_at_send(const server_network::SendUpdates&) {
  take_ready();
  answer_waiting(false);
  answer_waiting(true);
}

void RegionLoader::answer_waiting(bool again) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waiting_requests.size(); ++i) {
    const WaitingRequest& waiting = waiting_requests[i];
    if (waiting.again != again || tick_budget_spent() || answer_waits(waiting.request.player)) {
      if (kept != i) waiting_requests[kept] = std::move(waiting_requests[i]);
      ++kept;
      continue;
    }
    answer_or_stop(waiting.request);
  }
  waiting_requests.resize(kept);
}

bool RegionLoader::tick_budget_spent() const {
  return tree_answers_this_tick >= kMaxTreeAnswersPerTick || rebuilds_this_tick >= kMaxRebuildsPerTick ||
         rebuilds_in_flight.size() >= kMaxRebuildsInFlight || answer_bytes_this_tick >= kAnswerBytesPerTick;
}

void RegionLoader::answer_or_stop(const RegionRequest& request) {
  auto answered = answer_region_request(request);
  if (!answered) context_.raise(storage::FatalServerError{velk::display(answered.error())});
}

void RegionLoader::take_ready() {
  if (!rebuilds_in_flight.empty()) {
    auto stored = store_ready_rebuilds();
    if (!stored) context_.raise(storage::FatalServerError{velk::display(stored.error())});
  }
  if (pending_answers.empty()) return;
  std::vector<PendingAnswer> answers = std::exchange(pending_answers, {});
  {
    auto world = deps_.get<game::world::EntityWorld>();
    std::erase_if(answers,
                  [&](const PendingAnswer& a) { return !world->world().has<game::world::Provoker>(a.player); });
  }
  for (PendingAnswer& answer : answers) {
    const bool ready = std::all_of(answer.regions.begin(), answer.regions.end(), [](const AnswerRegion& r) {
      return r.snapshot == nullptr || r.snapshot->ready();
    });
    // Answers that waited in different ticks may be ready in the same one: the tick's bytes still bound them.
    if (ready && answer_bytes_this_tick < kAnswerBytesPerTick) {
      raise_answer(std::move(answer));
    } else {
      pending_answers.push_back(std::move(answer));
    }
  }
}

base::Result<void, velk::TarnlockError> RegionLoader::store_ready_rebuilds() {
  if (store_budget.spent()) return {};
  std::vector<chunk::RegionKey> ready;
  for (const auto& [key, rebuild] : rebuilds_in_flight)
    if (rebuild.snapshot->ready()) ready.push_back(key);
  if (ready.empty()) return {};
  auto write = tarnlock::Tarnlock::begin_write(deps_.get_mut<storage::DatabaseHandle>()->database);
  if (!write) return base::Err(std::move(write).error());
  // The rest stay in flight, shared by requests and marked stale by changes, until a later tick stores them.
  std::size_t stored = 0;
  for (; stored < ready.size() && !store_budget.spent(); ++stored) {
    const auto start = std::chrono::steady_clock::now();
    const chunk::RegionKey& key = ready[stored];
    const RebuildInFlight& rebuild = rebuilds_in_flight.at(key);
    const CompressedBrickTree& tree = rebuild.snapshot->tree();
    const storage::RegionKeyBytes bytes = key.to_bytes();
    // A stale rebuild keeps its bits, so the next request rebuilds those octants again from the changed children.
    if (!rebuild.stale) BR_TRY(write->insert<storage::SavedRegionDirtiness>(bytes, 0));
    BR_TRY(write->insert<storage::SavedRegion>(bytes, tree));
    region_cache.put(key, tree);
    store_budget.count(start, tree);
  }
  BR_TRY(std::move(*write).commit());
  ready.resize(stored);
  for (const chunk::RegionKey& key : ready) rebuilds_in_flight.erase(key);
  return {};
}

void RegionLoader::raise_answer(PendingAnswer answer) {
  std::vector<std::pair<chunk::RegionKey, CompressedBrickTree>> regions;
  regions.reserve(answer.regions.size());
  std::uint64_t total = 0;
  for (AnswerRegion& region : answer.regions) {
    if (region.snapshot != nullptr) {
      region.data = region.snapshot->tree();
      region_cache.put(region.key, region.data);
      // Counted now: its size was not known when the request was answered.
      answer_bytes_this_tick += answered_cost(region.data);
    }
    total += answered_cost(region.data);
    regions.emplace_back(region.key, std::move(region.data));
    if (total > answer.byte_budget) break;
  }
  if (!regions.empty()) last_active = next_tick();
  if (answer.level >= chunk::kMinRegionLevel && answer.level <= chunk::kMaxRegionLevel) {
    std::vector<chunk::RegionKey>& last = last_answered[answer.player][answer.level - chunk::kMinRegionLevel];
    last.clear();
    for (const auto& [key, data] : regions) last.push_back(key);
  }
  context_.raise(PlayerRegionsLoaded{std::move(regions), answer.player});
}

base::Result<void, velk::TarnlockError> RegionLoader::answer_region_request(const RegionRequest& request) {
  std::vector<ScaledCell> requested;
  const bool known_level = request.level >= chunk::kMinRegionLevel && request.level <= chunk::kMaxRegionLevel;
  {
    auto world = deps_.get<game::world::EntityWorld>();
    const ecs::World& entities = world->world();
    const game::world::Transform* transform = entities.get<game::world::Transform>(request.player);
    // The codec refuses other levels; a request naming one is answered with nothing rather than stopping.
    if (known_level && transform != nullptr && entities.has<game::world::Provoker>(request.player)) {
      const glm::ivec3 voxel = transform->position >> 8;
      const glm::ivec3 player_chunk = transform->position >> 16;
      if (request.level == chunk::kMinRegionLevel) {
        chunk::ChunkMaskMap outside = request.regions.masks;
        outside.subtract(deps_.get<RegionProvoker>()->load_offsets.translated(player_chunk));
        requested = requested_cells(outside, request.level, voxel);
      } else {
        requested = requested_cells(request.regions.masks, request.level, voxel);
      }
    }
  }

  PendingAnswer answer{request.player, request.level, 0, {}};
  std::size_t missing = 0;
  const auto left = [](std::size_t budget, std::size_t spent) { return budget - std::min(spent, budget); };
  const std::size_t tree_budget =
      std::min(kMaxTreeAnswersPerRequest, left(kMaxTreeAnswersPerTick, tree_answers_this_tick));
  const std::size_t rebuild_budget =
      std::min({kMaxRebuildsPerRequest, left(kMaxRebuildsPerTick, rebuilds_this_tick),
                left(kMaxRebuildsInFlight, rebuilds_in_flight.size())});
  const std::uint64_t askers = std::max<std::uint64_t>(1, std::max(askers_last_tick, askers_this_tick.size()));
  answer.byte_budget =
      std::min<std::uint64_t>({RESPONSE_BYTE_BUDGET, kAnswerBytesPerTick / askers,
                               kAnswerBytesPerTick - std::min(answer_bytes_this_tick, kAnswerBytesPerTick)});
  bool live = false;  // some region waits for its snapshot
  {
    auto chunks = deps_.get<chunk::ChunkMap>();
    auto streamer = deps_.get<ChunkStreamer>();
    auto gpu = deps_.get<hal::GpuDataContext>();
    auto database = deps_.get<storage::DatabaseHandle>();
    const tarnlock::TarnlockRead read = tarnlock::Tarnlock::begin_read(database->database);
    const timing::Instant t = next_tick();
    RegionLookup lookup{region_cache, *chunks, *streamer, *gpu, read, rebuilds_in_flight, {}};
    std::uint64_t total = 0;
    std::size_t tree_answers = 0;
    std::vector<std::pair<std::size_t, kestrine::Object>> trees;  // answered regions read from live trees
    for (std::size_t j = 0; j < requested.size(); ++j) {
      const chunk::RegionKey key = key_of(requested[j], request.level);
      RegionData region = BR_TRY(fetch_region(lookup, key));
      if (std::holds_alternative<Missing>(region)) {
        // Only the nearest missing regions are kept (moved to the front); the rest are asked for again.
        if (missing < kMaxQueuedPerRequest) std::swap(requested[j], requested[missing++]);
        continue;
      }
      if (std::holds_alternative<Busy>(region)) continue;
      bool last_tree = false;
      if (Tree* tree = std::get_if<Tree>(&region)) {
        if (tree_answers >= tree_budget) continue;
        trees.emplace_back(answer.regions.size(), std::move(tree->object));
        answer.regions.push_back({key, {}, nullptr});
        total += REGION_FIXED_COST;  // the rest once its snapshot is ready
        last_tree = ++tree_answers >= tree_budget;
      } else {
        CompressedBrickTree data = std::move(std::get<Compressed>(region).data);
        region_cache.put(key, data);
        total += answered_cost(data);
        answer.regions.push_back({key, std::move(data), nullptr});
        last_active = t;
      }
      // A rebuild costs far more than a read (decompressions, a downscale and a recompression on the workers), so
      // their number is capped on its own; a dirty level-10 region may bring up to eight children with it.
      if (total > answer.byte_budget || last_tree ||
          (!lookup.rebuilt_regions.empty() && lookup.rebuilt_regions.size() >= rebuild_budget))
        break;
    }
    requested.resize(missing);
    rebuilds_this_tick += lookup.rebuilt_regions.size();
    tree_answers_this_tick += tree_answers;
    answer_bytes_this_tick += total - REGION_FIXED_COST * trees.size();
    // One read of each rebuilt region's compressed mirror, submitted after the rebuilds: it stores the region once
    // ready and serves every answer that holds it meanwhile.
    if (!trees.empty() || !lookup.rebuilt_regions.empty()) {
      kestrine::CommandBuffer buffer(kMapCompressionLabel);
      for (auto& [key, object] : lookup.rebuilt_regions) {
        auto snapshot = voxel::compression_as::snapshot_compressed(buffer, object);
        rebuilds_in_flight.insert_or_assign(key, RebuildInFlight{std::move(object), std::move(snapshot), false});
      }
      for (auto& [index, object] : trees) {
        AnswerRegion& region = answer.regions[index];
        auto in_flight = rebuilds_in_flight.find(region.key);
        region.snapshot = in_flight != rebuilds_in_flight.end()
                              ? in_flight->second.snapshot
                              : voxel::compression_as::snapshot_compressed(buffer, object);
      }
      gpu->context().submit(std::move(buffer));
      live = !trees.empty();
    }
  }

  if (live) {
    pending_answers.push_back(std::move(answer));
  } else {
    raise_answer(std::move(answer));
  }
  {
    auto queue = deps_.get_mut<generation_manager::GenerationQueue>();
    // What the player lacks now at this level replaces what it lacked before: regions it moved away from leave
    // the queue unless someone else still wants them.
    std::vector<generation_manager::WantedKey> wanted;
    wanted.reserve(requested.size());
    for (const ScaledCell& cell : requested) wanted.push_back({cell.distance, key_of(cell, request.level)});
    queue->want({request.player.to_bits(), request.level}, wanted);
  }
  return {};
}

}  // namespace region_loader
