#pragma once
// The pending asynchronous GPU requests (adapter enumeration, device requests). The event loop, and the server
// loop for its own context, polls them once per iteration; a finished request's event is raised in the context.
// Requests are bound to the thread that owns the context.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/context.h"

namespace hal {

class PendingGpuRequest {
 public:
  virtual ~PendingGpuRequest() = default;
  // Asks once, without waiting: the request's event when it has completed, else nothing. Not polled again after
  // it has yielded.
  virtual std::optional<framework::EventBox> poll() = 0;
};

// A request polled through a callable.
class PolledGpuRequest final : public PendingGpuRequest {
 public:
  explicit PolledGpuRequest(std::function<std::optional<framework::EventBox>()> poll) : poll_(std::move(poll)) {}
  std::optional<framework::EventBox> poll() override { return poll_(); }

 private:
  std::function<std::optional<framework::EventBox>()> poll_;
};

class GpuAdapterList {
 public:
  static constexpr bool shareable = false;

  explicit GpuAdapterList(framework::ContextHandle context) : context_(std::move(context)) {}

  void push(std::unique_ptr<PendingGpuRequest> request) { requests_.push_back(std::move(request)); }
  // Polls every request once, in order; a completed one has its event raised and leaves the list, the others stay
  // in their order. Returns whether the list was empty when the poll began.
  bool poll();

  bool empty() const { return requests_.empty(); }
  std::size_t size() const { return requests_.size(); }

 private:
  std::vector<std::unique_ptr<PendingGpuRequest>> requests_;
  framework::ContextHandle context_;
};

}  // namespace hal
