/*
 * Advances the world time by one step, storing the new value before announcing it; an overflow
 * ends the process before either happens.
 */
#include "game/timing/world/world_clock.h"

#include "base/fatal.h"

namespace timing::world {

void WorldTimeStep::on_advance_world_time(const on::AdvanceWorldTime&) {
  auto clock = deps_.get_mut<WorldClock>();
  const std::optional<DateTime> next = checked_add(clock->time_, step_);
  if (!next) base::fatal(kWorldTimeOverflow);
  clock->time_ = *next;
  context_.raise(on::WorldTimeChanged{*next});
}

}  // namespace timing::world
