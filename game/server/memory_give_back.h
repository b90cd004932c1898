#pragma once
// Asks every thread to give back the memory the allocator keeps free for it once much was freed: a player left (its
// peer's buffers, what was built for it, and soon the chunks around it), or the loaded chunks fell by
// kChunksDroppedForGiveBack below where they stood since the last ask (players that left, or moved apart; one that
// walks unloads about as many as it loads and asks for nothing). It only asks, on the server thread: the idle
// workers and send threads answer on their own, and the server thread answers for itself at the end of a tick when
// enough of it is left (Server::on_await_next_tick). Asks come at most every kGiveBackAskPeriod; what is freed in
// between goes with the threads' repeated give-backs while an ask is recent, or with the next ask.

#include <cstdint>
#include <optional>

#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/entity/player.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"

namespace server {

inline constexpr timing::Duration kGiveBackAskPeriod = timing::Duration::from_secs(1);
inline constexpr std::int64_t kChunksDroppedForGiveBack = 64;

class MemoryGiveBack {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<timing::ClockSource>>;
  static constexpr auto handlers() {
    return framework::handlers(&MemoryGiveBack::on_player_left, &MemoryGiveBack::on_chunk_loaded,
                               &MemoryGiveBack::on_chunk_unloaded, &MemoryGiveBack::on_tick);
  }

  MemoryGiveBack(framework::ContextHandle, Dependencies deps) : deps_(deps) {}

  void on_player_left(const entity::player::on::PlayerLeft&);
  void on_chunk_loaded(const chunk::on::ChunkLoaded&);
  void on_chunk_unloaded(const chunk::on::ChunkUnloaded&);
  // Asks for what was held back by the period.
  void on_tick(const timing::Tick&);

 private:
  void ask_when_due();

  Dependencies deps_;
  bool wanted_ = false;
  std::int64_t loaded_ = 0;       // chunks loaded less those unloaded since this system came
  std::int64_t most_loaded_ = 0;  // the most since the last ask
  std::optional<timing::Instant> last_ask_;
};

}  // namespace server
