#pragma once
// One virtual X server and one event loop for a whole windowed test program (SDL allows one loop per process).

#include <memory>
#include <utility>

#include "base/fatal.h"
#include "game/hal/event_loop/event_loop.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace hal::windowing::testing_session {

inline EventLoop& shared_loop() {
  static hal::testing::Xvfb* xvfb = new hal::testing::Xvfb();  // ends with the process (and Xvfb with it)
  static std::unique_ptr<EventLoop> loop = [] {
    auto created = EventLoop::create();
    if (!created) base::fatal("Test: no event loop. " + created.error());
    return std::move(created).value();
  }();
  (void)xvfb;
  return *loop;
}

}  // namespace hal::windowing::testing_session
