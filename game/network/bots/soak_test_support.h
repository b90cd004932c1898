#pragma once
// A soak run: bots on threads of their own against one hosted server, each walking a bounded loop out of the spawn
// point at the game's walking speed, reporting its position every frame (60 a second), asking for its chunks as
// the game's client does and alternating destroy and place edits ahead of itself at a human rate; optionally it also
// asks now and then for the coarse regions (levels 9 and 10) around it, as the client's visual regions do. The server's
// ticks are recorded only once every bot has joined, and each bot's counts are taken over the same window. The window
// lasts its duration and on, bounded, until the server has ticked in it and every bot has edited and moved bytes both
// ways in it, so that a busy machine's late threads make it longer instead of empty.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "base/sanitizers.h"
#include "game/network/bots/bot_client.h"
#include "game/network/bots/hosted_server_test_support.h"
#include "game/network/codec/messages.h"

namespace network::bots::testing {

// How the bots walk: loops through the spawn point, or straight out of it.
enum class SoakPath { loop, outward };
// How the bots edit: alternately destroying and placing ahead of themselves, as the game's client aims, or placing
// small volumes around themselves as they go.
enum class SoakEdits { ahead, around };

// The longest a soak waits for each thing it awaits (a bot's join, what the window waits for, the answers to a bot's
// last edits): generously, as an instrumented server on a busy machine answers many times slower (only a failing run
// waits this long, and a benchmark's row still ends within two of them past its duration).
inline constexpr std::chrono::seconds kSoakWait{30 * base::kTimeScale};

struct SoakOptions {
  int bots = 16;
  std::chrono::milliseconds duration{std::chrono::seconds(20)};
  std::chrono::milliseconds frame{16};
  std::chrono::milliseconds edit_every{500};
  // loop: each bot walks a circle of loop_radius_voxels that passes through the spawn point. outward: bot i walks
  // straight out of the spawn point in direction i mod 8 (of eight evenly spaced), the bots sharing a direction
  // fanned kFanDegrees apart about it, so each soon walks through chunks of its own.
  SoakPath path = SoakPath::loop;
  double loop_radius_voxels = 384.0;
  double voxels_per_second = 64.8;
  // ahead: every edit_every an edit 80 voxels ahead and a little down, destroy and place in turn. around: every
  // edit_every a place brush (14 voxels) somewhere in the chunk the bot is in, below it (edit_corner).
  SoakEdits edits = SoakEdits::ahead;
  // Each bot connects from a loopback address of its own (127.0.1.n for bot n - 1), as players on machines of their
  // own would, so the server's limit of players per address holds as it is; else every bot comes from 127.0.0.1.
  bool own_addresses = false;
  // How often a bot asks for the level-9 and level-10 regions of the 4 x 4 x 4 cells around it; 0 never.
  std::chrono::milliseconds regions_every{0};
  // Called on the soak's own thread about once a second of the measured window, with the seconds since it began.
  std::function<void(double)> each_second;
};

struct BotRun {
  bool joined = false;
  std::optional<IoError> error;
  BotCounts window;  // what the measured window added
  BotCounts total;
};

struct SoakReport {
  std::vector<BotRun> bots;
  std::vector<double> tick_ms;
  std::vector<double> tick_cpu_ms;
  std::vector<double> tick_wait_ms;
  std::vector<double> period_ms;
  std::map<std::string, std::vector<double>, std::less<>> phase_ms;
  double window_seconds = 0.0;
};

namespace detail {

inline BotCounts minus(const BotCounts& a, const BotCounts& b) {
  BotCounts d;
  d.messages_received = a.messages_received - b.messages_received;
  d.messages_sent = a.messages_sent - b.messages_sent;
  for (std::size_t i = 0; i < d.received_by_type.size(); ++i)
    d.received_by_type[i] = a.received_by_type[i] - b.received_by_type[i];
  d.edits_sent = a.edits_sent - b.edits_sent;
  d.edits_acknowledged = a.edits_acknowledged - b.edits_acknowledged;
  d.chunk_requests = a.chunk_requests - b.chunk_requests;
  d.chunks_received = a.chunks_received - b.chunks_received;
  d.bytes_received = a.bytes_received - b.bytes_received;
  d.bytes_sent = a.bytes_sent - b.bytes_sent;
  return d;
}

// Where bot `index` of `count` is after `seconds` of walking, and which way it faces (unit vector in x, z).
struct Pose {
  glm::dvec3 voxels;
  glm::dvec2 facing;
};
inline constexpr double kFanDegrees = 4.0;

inline Pose pose_of(int index, int count, double seconds, const SoakOptions& options) {
  const glm::dvec3 spawn(2.0, 240.0, 2.0);
  if (options.path == SoakPath::outward) {
    const int lanes = (std::max(count, 1) + 7) / 8;
    const double fan = (index / 8 - (lanes - 1) / 2.0) * kFanDegrees * 3.141592653589793 / 180.0;
    const double out = 6.283185307179586 * (index % 8) / 8 + fan;
    const glm::dvec2 facing(std::cos(out), std::sin(out));
    const double along = seconds * options.voxels_per_second;
    return Pose{spawn + glm::dvec3(facing.x * along, 0.0, facing.y * along), facing};
  }
  const double out = 6.283185307179586 * index / std::max(count, 1);  // the direction of the loop's centre
  const double r = options.loop_radius_voxels;
  const glm::dvec3 centre = spawn + glm::dvec3(std::cos(out) * r, 0.0, std::sin(out) * r);
  // Start at the spawn point (opposite the direction out) and go round.
  const double angle = out + 3.141592653589793 + seconds * options.voxels_per_second / r;
  const glm::dvec3 at = centre + glm::dvec3(std::cos(angle) * r, 0.0, std::sin(angle) * r);
  return Pose{at, glm::dvec2(-std::sin(angle), std::cos(angle))};
}

}  // namespace detail

// The loopback address (host order) bot `index` connects from when the bots have addresses of their own.
inline std::uint32_t bot_address(int index) { return 0x7F000101u + static_cast<std::uint32_t>(index); }

// The corner of the brush box of edit number `turn` of bot `index` at `pose`.
inline glm::ivec3 edit_corner(const detail::Pose& pose, int index, std::uint64_t turn, const SoakOptions& options) {
  if (options.edits == SoakEdits::around) {
    // A place brush's box is 14 voxels wide: anywhere in the bot's own chunk across, and from 96 voxels below its
    // feet to them, scattered (a mixed hash of the bot and the turn), so its edits fill the chunk it is in and not
    // the next ones, which its allowance of newly modified chunks would refuse.
    std::uint64_t h = (static_cast<std::uint64_t>(index) << 32 | (turn & 0xFFFFFFFFu)) + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    const glm::ivec3 at(glm::floor(pose.voxels));
    const glm::ivec3 origin = (at >> 8) << 8;
    const int low = std::max(origin.y, at.y - 96);
    const int span = std::max(1, at.y - 14 - low);
    return {origin.x + static_cast<int>(h % 242), low + static_cast<int>((h >> 16) % static_cast<std::uint64_t>(span)),
            origin.z + static_cast<int>((h >> 32) % 242)};
  }
  // About where the game's client aims: 80 voxels ahead and a little down.
  return glm::ivec3(glm::round(pose.voxels + glm::dvec3(pose.facing.x, -0.6, pose.facing.y) * 80.0));
}

// The bots of a soak against the server at `port`, each on a thread of its own. Once every bot has joined (or
// failed to), `window` runs on the calling thread: the measured window, which goes on, bounded, until every bot has
// edited and moved bytes both ways in it; its end stops the bots (each waits, bounded, for the answers to its last
// edits). Each bot's counts over the window are taken from when it began.
inline std::vector<BotRun> run_bots(std::uint16_t port, const SoakOptions& options, const std::function<void()>& window) {
  std::vector<BotRun> bots(static_cast<std::size_t>(options.bots));
  std::atomic<int> settled{0};  // bots joined or failed
  std::atomic<int> shown{0};    // bots that have edited and moved bytes both ways in the window, or failed
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < options.bots; ++i) {
    threads.emplace_back([&, i] {
      BotRun& run = bots[static_cast<std::size_t>(i)];
      bool has_shown = false;
      auto fail = [&](IoError error) {
        run.error = std::move(error);
        if (!run.joined) settled.fetch_add(1);
        if (!has_shown) shown.fetch_add(1);
      };
      auto connected = BotClient::connect(port, std::chrono::seconds(5),
                                          options.own_addresses ? std::optional(bot_address(i)) : std::nullopt);
      if (!connected) return fail(connected.error());
      BotClient bot = std::move(connected).value();
      if (auto joined = bot.join(kSoakWait); !joined) return fail(joined.error());
      run.joined = true;
      settled.fetch_add(1);

      const auto start = std::chrono::steady_clock::now();
      // Edits spread over the interval so the bots do not click together.
      auto next_edit = start + options.edit_every * (i + 1) / std::max(options.bots, 1);
      auto next_frame = start;
      auto next_regions = start + options.regions_every * (i + 1) / std::max(options.bots, 1);
      std::optional<BotCounts> at_window;
      std::uint64_t edits = 0;
      // Once the soak ends the bot edits no more, and goes on (bounded) until the server has answered its last edits: a
      // server running behind (an instrumented build on a loaded machine) answers late, and only a lost edit should
      // show as one left unanswered.
      std::optional<std::chrono::steady_clock::time_point> answers_until;
      auto answered = [&] {
        const BotCounts counts = bot.counts();
        return counts.edits_acknowledged >= counts.edits_sent;
      };
      for (;;) {
        if (stop.load() && !answers_until) answers_until = std::chrono::steady_clock::now() + kSoakWait;
        if (answers_until && (answered() || std::chrono::steady_clock::now() >= *answers_until)) break;
        if (!at_window && measuring.load()) at_window = bot.counts();
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - start).count();
        const detail::Pose pose = detail::pose_of(i, options.bots, seconds, options);
        game::world::Transform transform;
        transform.position = glm::ivec3(glm::round(pose.voxels * 256.0));
        transform.rotation = glm::angleAxis(static_cast<float>(std::atan2(pose.facing.x, pose.facing.y)),
                                            glm::vec3(0.0f, 1.0f, 0.0f));
        game::world::Velocity velocity;
        velocity.linear = glm::vec3(static_cast<float>(pose.facing.x), 0.0f, static_cast<float>(pose.facing.y));
        auto step = [&]() -> base::Result<void, IoError> {
          BR_TRY(bot.send_move(transform, velocity));
          // An edit every edit_every, at most two a frame (a tick of the server, which takes four edits of a player,
          // spans about one and a half of a client's frames).
          const int per_frame = options.edit_every < options.frame ? 2 : 1;
          for (int made = 0; !answers_until && now >= next_edit && made < per_frame; ++made) {
            next_edit += options.edit_every;
            const glm::ivec3 corner = edit_corner(pose, i, edits, options);
            if (options.edits == SoakEdits::ahead && edits % 2 == 0) {
              BR_TRY(bot.send_destroy(corner));
            } else {
              BR_TRY(bot.send_place(corner, static_cast<std::uint32_t>(i % 8)));
            }
            ++edits;
          }
          if (options.regions_every.count() > 0 && now >= next_regions) {
            next_regions += options.regions_every;
            for (std::uint8_t level : {std::uint8_t{9}, std::uint8_t{10}}) {
              // The group of 4 x 4 x 4 cells of this level that holds the bot, every cell wanted.
              const glm::ivec3 cell = glm::ivec3(glm::floor(pose.voxels)) >> static_cast<int>(level);
              ::chunk::RegionSet around;
              around.masks.insert_or_assign({cell.x & ~3, cell.y & ~3, cell.z & ~3}, ~std::uint64_t{0});
              BR_TRY(bot.send(framework::Message::make(::chunk::on::RequestRegions{level, std::move(around)})));
            }
          }
          BR_TRY(bot.request_missing_chunks());
          BR_TRY(bot.flush());
          BR_TRY(bot.pump());
          return {};
        };
        if (auto r = step(); !r) return fail(r.error());
        if (at_window && !has_shown) {
          const BotCounts counts = bot.counts();
          has_shown = counts.edits_sent > 0 && counts.bytes_sent > at_window->bytes_sent &&
                      counts.bytes_received > at_window->bytes_received;
          if (has_shown) shown.fetch_add(1);
        }
        next_frame += options.frame;
        std::this_thread::sleep_until(next_frame);
      }
      const BotCounts end = bot.counts();
      run.total = end;
      if (at_window) run.window = detail::minus(end, *at_window);
      bot.disconnect();
    });
  }

  // Each bot's connection and join are bounded on their own.
  const auto join_deadline = std::chrono::steady_clock::now() + 2 * kSoakWait;
  while (settled.load() < options.bots && std::chrono::steady_clock::now() < join_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measuring = true;
  window();
  const auto shown_deadline = std::chrono::steady_clock::now() + kSoakWait;
  while (shown.load() < options.bots && std::chrono::steady_clock::now() < shown_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  return bots;
}

inline SoakReport run_soak(HostedServer& server, const SoakOptions& options) {
  SoakReport report;
  const std::optional<std::uint16_t> port = server.port();
  if (!port) {
    report.bots.resize(static_cast<std::size_t>(options.bots));
    return report;
  }
  report.bots = run_bots(*port, options, [&] {
    server.restart_recording();
    const auto window_start = std::chrono::steady_clock::now();
    for (auto next = window_start + std::chrono::seconds(1); next < window_start + options.duration;
         next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      if (options.each_second)
        options.each_second(std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count());
    }
    std::this_thread::sleep_until(window_start + options.duration);
    const auto ticked_deadline = std::chrono::steady_clock::now() + kSoakWait;
    while (server.tick_count() == 0 && std::chrono::steady_clock::now() < ticked_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    report.tick_ms = server.tick_ms();
    report.tick_cpu_ms = server.tick_cpu_ms();
    report.tick_wait_ms = server.tick_wait_ms();
    report.period_ms = server.period_ms();
    report.phase_ms = server.phase_ms();
    report.window_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  });
  return report;
}

}  // namespace network::bots::testing
