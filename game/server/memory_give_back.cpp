/*
 * Events only update a count, its peak and one flag; ask_when_due turns the flag into an ask, so
 * several causes merge into one.
 */
#include "game/server/memory_give_back.h"

#include <algorithm>

#include "base/memory.h"

namespace server {

void MemoryGiveBack::on_player_left(const entity::player::on::PlayerLeft&) {
  wanted_ = true;
  ask_when_due();
}

void MemoryGiveBack::on_chunk_loaded(const chunk::on::ChunkLoaded&) {
  ++loaded_;
  most_loaded_ = std::max(most_loaded_, loaded_);
}

void MemoryGiveBack::on_chunk_unloaded(const chunk::on::ChunkUnloaded&) {
  --loaded_;
  // From a peak of 200, 137 loaded returns here and 136 goes on.
  if (most_loaded_ - loaded_ < kChunksDroppedForGiveBack) return;
  wanted_ = true;
  ask_when_due();
}

void MemoryGiveBack::on_tick(const timing::Tick&) { ask_when_due(); }

void MemoryGiveBack::ask_when_due() {
  if (!wanted_) return;
  const timing::Instant now = deps_.get<timing::ClockSource>()->now();
  // Returning here leaves wanted_ set, so a later tick retries.
  if (last_ask_ && now - *last_ask_ < kGiveBackAskPeriod) return;
  base::ask_for_free_memory();
  wanted_ = false;
  last_ask_ = now;
  // Without this restart the same fall would count again at the next unload.
  most_loaded_ = loaded_;
}

}  // namespace server
