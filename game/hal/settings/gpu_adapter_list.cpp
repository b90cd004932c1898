#include "game/hal/settings/gpu_adapter_list.h"

namespace hal {

bool GpuAdapterList::poll() {
  const bool was_empty = requests_.empty();
  std::vector<std::unique_ptr<PendingGpuRequest>> pending;
  pending.reserve(requests_.size());
  // A request's poll may push a follow-up request (a device request after the enumeration): it lands in
  // requests_, which is swapped out here, and is kept behind the ones still pending.
  std::vector<std::unique_ptr<PendingGpuRequest>> polling;
  polling.swap(requests_);
  for (auto& request : polling) {
    if (std::optional<framework::EventBox> event = request->poll()) {
      context_.raise(std::move(*event));
    } else {
      pending.push_back(std::move(request));
    }
  }
  for (auto& added : requests_) pending.push_back(std::move(added));
  requests_ = std::move(pending);
  return was_empty;
}

}  // namespace hal
