/*
 * Finds the GPU adapters, picks one and obtains its device through requests that are polled later
 * and answered by events. The constructor queues the enumeration; its event fills the adapter list
 * and leads to a choice, which queues a device request, whose event stores the device until
 * GpuDevice takes it. A refusal moves the choice to another adapter or ends the program. Callbacks
 * only raise a shared error flag, and maintain, called repeatedly, turns it into a forced request
 * for a replacement device.
 */
#include "game/hal/gpu/gpu_instance.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/log.h"
#include "game/hal/gpu/vulkan_backend.h"

namespace hal::gpu {
namespace {

constexpr const char* kTarget = "hal::gpu";

// The enumerated list, handed over on the first poll.
class AdapterEnumeration final : public PendingGpuRequest {
 public:
  explicit AdapterEnumeration(std::vector<std::shared_ptr<Adapter>> adapters) : adapters_(std::move(adapters)) {}
  std::optional<framework::EventBox> poll() override {
    // The list is moved into the event, so this request can deliver it only once.
    return framework::EventBox(on::AdaptersEnumerated{
        std::make_shared<const framework::TakeOnce<std::vector<std::shared_ptr<Adapter>>>>(std::move(adapters_)),
        std::this_thread::get_id()});
  }

 private:
  std::vector<std::shared_ptr<Adapter>> adapters_;
};

// Vulkan creates the device at once, on the polling thread.
class DeviceRequest final : public PendingGpuRequest {
 public:
  DeviceRequest(std::int64_t index, std::shared_ptr<Adapter> adapter, bool force)
      : index_(index), adapter_(std::move(adapter)), force_(force) {}
  std::optional<framework::EventBox> poll() override {
    auto result = adapter_->create_device();
    // Noted before the result is moved. The result can be taken once, by GpuInstance, so GpuDevice
    // reads this flag to learn the outcome.
    const bool delivered = result.has_value();
    // The adapter travels with its index because the list may shrink before the event is handled,
    // and the index could then name another adapter.
    return framework::EventBox(on::DeviceReady{
        index_,
        std::make_shared<const framework::TakeOnce<base::Result<std::shared_ptr<Device>, DeviceError>>>(
            std::move(result)),
        std::this_thread::get_id(), force_, delivered, adapter_});
  }

 private:
  std::int64_t index_;
  std::shared_ptr<Adapter> adapter_;
  bool force_;
};

void check_thread(std::thread::id polled_on) {
  BR_ASSERT(polled_on == std::this_thread::get_id(), kForeignThreadGpuEvent);
}

}  // namespace

std::string to_debug_string(const GpuInfo& info) {
  return fmt::format("GpuInfo {{ id: GpuId {{ backend_id: {}, id: {}, name: \"{}\" }}, info: {} }}",
                     info.id.backend_id, info.id.id, *info.id.name, to_debug_string(info.info));
}

GpuInfo gpu_info_of(const AdapterInfo& reported) {
  GpuInfo info;
  info.id.backend_id = reported.backend;
  info.id.id = reported.device;
  info.id.name = std::make_shared<const std::string>(reported.name);
  info.info = reported;
  // Only the name for display gets a substitute; the id keeps the name as reported, even when
  // empty.
  if (info.info.name.empty()) info.info.name = backend_display_name(reported.backend);
  return info;
}

void sort_adapters(std::vector<std::shared_ptr<Adapter>>& adapters) {
  std::vector<std::pair<int, std::shared_ptr<Adapter>>> ranked;
  for (auto& adapter : adapters) ranked.emplace_back(device_type_rank(adapter->info().device_type), adapter);
  // Lower ranks come first, and stability keeps the enumeration order among equals: ranks 1, 0, 1
  // give the second adapter, then the first, then the third.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ranked.size(); ++i) adapters[i] = std::move(ranked[i].second);
}

void report_device_error(std::atomic<bool>& flag, const DeviceError& error) {
  logging::error(kTarget, "GPU device error: {}", display(error));
  // Nothing is replaced inside the callback; maintain reads the flag later.
  flag.store(true);
}

GpuBackendSource::GpuBackendSource()
    : factory_([] {
        VulkanOptions options;
        // Vulkan enables instance extensions when the instance is created, so those for window
        // surfaces must be known here.
        options.surface_extensions = window_surface_extensions();
        auto backend = create_vulkan_backend(std::move(options));
        if (!backend) base::fatal("Could not create the GPU instance: " + backend.error());
        return std::move(backend).value();
      }) {}

// The error flag is held by shared_ptr and copied into the callbacks, so one that outlives this
// object still writes to valid memory.
GpuInstance::GpuInstance(framework::ContextHandle context, Dependencies dependencies)
    : context_(std::move(context)),
      dependencies_(dependencies),
      backend_(dependencies.get<GpuBackendSource>()->create()),
      device_error_(std::make_shared<std::atomic<bool>>(false)) {
  // Validation errors count as device errors; the layer's warnings are only logged.
  backend_->set_message_handler([flag = device_error_](MessageSeverity severity, std::string_view text) {
    if (severity == MessageSeverity::error)
      report_device_error(*flag, {DeviceError::Kind::validation, std::string(text)});
    else
      logging::warn(kTarget, "GPU message: {}", text);
  });
  std::vector<std::shared_ptr<Adapter>> adapters = backend_->enumerate_adapters();
  // Sorting before the hand-over makes index order the rank order, on which
  // first_unrefused_adapter relies.
  sort_adapters(adapters);
  dependencies_.get_mut<GpuAdapterList>()->push(std::make_unique<AdapterEnumeration>(std::move(adapters)));
}

void GpuInstance::on_selection_changed(const GpuSelectionChanged&) { selection_changed_ = true; }

void GpuInstance::on_adapters_enumerated(const on::AdaptersEnumerated& event) {
  check_thread(event.polled_on);
  adapters_ = event.adapters->take(kAdaptersTakenTwice);
  // A new enumeration gives every adapter a fresh chance.
  refusals_.clear();
  refresh_adapter_infos();
}

void GpuInstance::refresh_adapter_infos() {
  adapter_infos_.clear();
  // adapter_infos_ and adapters_ share their indexes, so the infos are rebuilt whenever the list
  // changes.
  for (const auto& adapter : adapters_) adapter_infos_.push_back(gpu_info_of(adapter->info()));
  const std::optional<std::size_t> selected = selected_adapter();
  current_adapter_ = selected ? static_cast<std::int64_t>(*selected) : -1;
  choose_gpu_adapter();
}

bool GpuInstance::refused(const std::shared_ptr<Adapter>& adapter) const {
  // Compares the adapters themselves, not indexes, so a refusal still holds after entries are
  // removed from the list.
  return std::any_of(refusals_.begin(), refusals_.end(),
                     [&](const Refusal& refusal) { return refusal.adapter == adapter; });
}

std::optional<std::size_t> GpuInstance::selected_adapter() const {
  auto selection = dependencies_.get<GpuSelection>();
  for (std::size_t i = 0; i < adapter_infos_.size(); ++i)
    if (adapter_infos_[i].id == selection->get().selection && !refused(adapters_[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> GpuInstance::first_unrefused_adapter() const {
  for (std::size_t i = 0; i < adapters_.size(); ++i)
    if (!refused(adapters_[i])) return i;
  return std::nullopt;
}

void GpuInstance::stop_with_refusals() const {
  std::string reasons;
  for (const Refusal& refusal : refusals_)
    reasons += fmt::format("{}\"{}\" ({})", reasons.empty() ? "" : ", ", refusal.info.info.name,
                           display(refusal.error));
  base::fatal("Failed to load device from any adapter: " + reasons);
}

void GpuInstance::choose_gpu_adapter() {
  BR_ASSERT(!adapter_infos_.empty(), "No GPU adapter available.");
  if (const std::optional<std::size_t> match = selected_adapter()) {
    request_gpu_device(static_cast<std::int64_t>(*match), false);
    return;
  }
  std::optional<std::size_t> fallback;
  // When the selection matches nothing usable, the adapter in use is preferred over a better
  // ranked one, which avoids a needless change of device.
  if (current_adapter_ >= 0 && !refused(adapters_[static_cast<std::size_t>(current_adapter_)]))
    fallback = static_cast<std::size_t>(current_adapter_);
  else
    fallback = first_unrefused_adapter();
  // Must not return, as the fallback is dereferenced next.
  if (!fallback) stop_with_refusals();
  dependencies_.get_mut<GpuSelection>()->get_mut().selection = adapter_infos_[*fallback].id;
  // The selection now names an adapter that has not refused, so the second call finds a match and
  // the recursion ends there.
  choose_gpu_adapter();
}

void GpuInstance::request_gpu_device(std::int64_t index, bool force) {
  // Choosing the current adapter again costs nothing; force gets past this to replace a lost
  // device on the same adapter.
  if (index == current_adapter_ && !force) return;
  BR_ASSERT(index >= 0 && static_cast<std::size_t>(index) < adapters_.size(), "No GPU adapter available.");
  dependencies_.get_mut<GpuAdapterList>()->push(
      std::make_unique<DeviceRequest>(index, adapters_[static_cast<std::size_t>(index)], force));
}

void GpuInstance::on_device_ready(const on::DeviceReady& event) {
  check_thread(event.polled_on);
  auto result = event.result->take(kDeviceTakenTwice);
  if (result) {
    std::shared_ptr<Device> device = std::move(result).value();
    // Installed before the device is handed out, so its users' errors are caught from the start.
    device->set_error_handler([flag = device_error_](const DeviceError& error) { report_device_error(*flag, error); });
    // This list holds weak references and does not keep a replaced device alive; pending_device_
    // owns the new one until it is taken.
    devices_.push_back(device);
    pending_device_ = std::move(device);
    current_adapter_ = event.adapter;
    return;
  }
  // A forced request follows a device error, so there is no working device to fall back to.
  if (event.force) base::fatal("Failed to load device from adapter: " + to_debug_string(result.error()));
  on_request_refused(event, std::move(result).error());
}

void GpuInstance::on_request_refused(const on::DeviceReady& event, DeviceError error) {
  const std::shared_ptr<Adapter> requested =
      event.requested != nullptr ? event.requested : adapters_.at(static_cast<std::size_t>(event.adapter));
  const GpuInfo info = gpu_info_of(requested->info());
  std::optional<std::size_t> fallback;
  if (current_adapter_ >= 0) {
    // A device is in use: it stays, and so does its adapter in the selection.
    fallback = static_cast<std::size_t>(current_adapter_);
  } else {
    // Before the first device: the next adapter in rank order that has not refused. A second refusal of the same
    // adapter (a repeated request) says nothing new.
    if (refused(requested)) return;
    refusals_.push_back({requested, info, error});
    // If adapter 0 of three refuses, this gives 1; the selection moves to it and
    // choose_gpu_adapter below requests it. If 1 refuses as well, 2 is next.
    fallback = first_unrefused_adapter();
    if (!fallback) stop_with_refusals();
  }
  const GpuInfo& next = adapter_infos_.at(*fallback);
  logging::warn(kTarget, "Failed to load device from adapter {}; falling back to adapter {}. Reason: {}",
                to_debug_string(info), to_debug_string(next), to_debug_string(error));
  dependencies_.get_mut<GpuSelection>()->get_mut().selection = next.id;
  // With a device in use, restoring the selection is enough and no request is needed.
  if (current_adapter_ < 0) choose_gpu_adapter();
}

void GpuInstance::retain_surface_adapters(const Surface& surface) {
  // Removal shifts indexes, hence the refresh: with the selected adapter at index 2 and the first
  // one removed, it is found again at 1, which becomes current, and no new device is requested. If
  // the selected adapter itself goes, another is chosen.
  std::erase_if(adapters_, [&](const std::shared_ptr<Adapter>& adapter) { return !adapter->can_present(surface); });
  refresh_adapter_infos();
}

std::shared_ptr<Surface> GpuInstance::create_surface(SDL_Window* window) const {
  auto surface = backend_->create_surface(window);
  if (!surface) base::fatal("Could not create surface for window. " + surface.error());
  return std::move(surface).value();
}

void GpuInstance::maintain() {
  std::erase_if(devices_, [](const std::weak_ptr<Device>& device) { return device.expired(); });
  // Polling comes before the flag is read, so an error reported during it is handled in this same
  // call.
  for (const auto& weak : devices_)
    if (auto device = weak.lock()) device->poll();
  ++dispatch_count_;
  if (device_error_->load()) {
    // Losses in two successive calls stop the program: one at call 7 and another at 8 is fatal,
    // while one at 9 just requests a device again.
    if (last_loss_dispatch_ && dispatch_count_ == *last_loss_dispatch_ + 1)
      base::fatal("GPU context lost repeatedly; aborting.");
    device_error_->store(false);
    last_loss_dispatch_ = dispatch_count_;
    // The index is -1 while no adapter is current; the request then goes to the first in the list.
    request_gpu_device(std::max<std::int64_t>(current_adapter_, 0), true);
  }
  if (selection_changed_) choose_gpu_adapter();
}

std::shared_ptr<Device> GpuInstance::take_pending_device() {
  BR_ASSERT(pending_device_ != nullptr, "Device and queue were not loaded.");
  // Leaves null behind, so a delivered device can be taken only once.
  return std::exchange(pending_device_, nullptr);
}

}  // namespace hal::gpu
