#pragma once
// Keeps a loop from drawing faster than it is told: each frame begins at least one interval after the one before,
// on a fixed schedule, so a frame that starts a little late (or a sleep that overran) does not push the later ones
// back. A frame later than a whole interval starts a new schedule from itself: a stall is never followed by a
// burst of frames.
//
//   timing::FramePacer pacer;                               // the steady clock, sleeping the calling thread
//   for (;;) {
//     pacer.pace(timing::Duration::from_nanos(16'666'667));  // at most 60 frames a second
//     draw();
//   }

#include <functional>
#include <memory>
#include <optional>

#include "game/timing/clock.h"

namespace timing {

// Sleeps the calling thread for the duration.
void sleep_for(Duration duration);

class FramePacer {
 public:
  using Sleeper = std::function<void(Duration)>;

  explicit FramePacer(std::shared_ptr<const Clock> clock = steady_clock(), Sleeper sleeper = &sleep_for);

  // Called as a frame begins: waits until it is due, `interval` after the previous frame was due. A zero interval
  // never waits (the present mode paces the frames itself).
  void pace(Duration interval);

 private:
  std::shared_ptr<const Clock> clock_;
  Sleeper sleeper_;
  std::optional<Instant> last_;  // when the previous frame was due
};

}  // namespace timing
