/*
 * Gathers platform events into batches and moves them into the framework context when a
 * dispatching event arrives. An event goes into the current batch, the batch joins the buffered
 * ones at a dispatch, and these stay there, in order, until a dispatch may deliver. The deferred
 * systems go in before the first delivery, so they are present for the events buffered ahead of
 * them.
 */
#include "game/hal/event_loop/dispatch.h"

#include "base/fatal.h"

namespace hal {

EventLoopState::EventLoopState(framework::Context& context, framework::EventBatch deferred,
                               const WindowTarget* target)
    : deferred_(std::move(deferred)), context_(context), target_(target) {}

bool EventLoopState::handle_platform_event(const PlatformEvent& event, LoopServices& services) {
  BR_ASSERT(current_.has_value(), kCurrentBatchMissing);
  if (event.tag == PlatformEvent::kNewEvents && event.start_cause == PlatformEvent::kCausePoll) services.pace_frame();
  current_->push(framework::EventBox(event));
  if (!event.dispatches()) return services.exit_requested();

  buffered_.push_back(std::move(*current_));
  // A moved-from optional still counts as holding a value, so a fresh batch is assigned for the
  // next event to start from.
  current_ = framework::EventBatch();

  const bool was_pending = services.poll_gpu_requests();
  // This is the state from before the poll: a request that completes during the poll still holds
  // the batches until the next dispatch, while the run below handles its events.
  bool deliver = !was_pending;
  context_.run();  // the completed requests' events
  if (deliver && deferred_) {
    services.retain_surface_adapters();
    context_.run();
    if (services.gpu_requests_pending()) {
      // The window's adapters changed the choice: install the client systems once that device has arrived.
      deliver = false;
    } else {
      framework::EventBatch deferred = std::move(*deferred_);
      // Moving the batch out does not empty the optional; the reset is what keeps later dispatches
      // from installing again.
      deferred_.reset();
      context_.flush(SetEventLoopTarget{target_}, std::move(deferred), SetEventLoopTarget{nullptr});
    }
  }
  if (deliver) {
    services.maintain_gpu();
    framework::EventBatch batches;
    for (framework::EventBatch& batch : buffered_) batches.push(framework::EventBox(std::move(batch)));
    buffered_.clear();
    context_.flush(SetEventLoopTarget{target_}, std::move(batches), SetEventLoopTarget{nullptr});
  }
  services.request_redraw();
  return services.exit_requested();
}

}  // namespace hal
