#pragma once
// The clock events and the time step both sides share. On the client FrameTimer turns every redraw request into
// one FrameTick; on the server TickTimer raises Tick once per elapsed interval. Both keep FrameTime current, so a
// system that runs on both sides reads one step without knowing which clock feeds it.

#include "framework/context.h"
#include "game/timing/clock.h"

namespace timing {

// Once per redraw request of the window, also when no frame is then drawn (client).
struct FrameTick {};
// Once when the tick timer is created and once per elapsed tick interval (server).
struct Tick {};
// The server loop asks the tick timer to check its deadline, once per loop iteration.
struct UpdateTimers {};
// A new tick interval, applying from the last tick on.
struct SetTickInterval {
  Duration interval;
};

// The instant of the current frame or tick and the step that ended there. Reading it is all its users do.
class FrameTime {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<ClockSource>>;

  explicit FrameTime(Dependencies deps) : instant(deps.get<ClockSource>()->now()) {}

  Instant instant;
  Duration delta;
};

}  // namespace timing
