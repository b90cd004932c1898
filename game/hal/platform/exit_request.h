#pragma once
// The exit request a thread's loop polls: the client's event loop and the server thread both end after the event
// that set it. It lives here, below both, so that the server need not link the window shell.

#include "framework/context.h"

namespace hal {

struct RequestExit {};

// Set once by RequestExit, never cleared; the loop ends after the event that set it.
class ExitRequest {
 public:
  static constexpr auto handlers() { return framework::handlers(&ExitRequest::on_request_exit); }
  void on_request_exit(const RequestExit&) { requested = true; }
  bool requested = false;
};

}  // namespace hal
