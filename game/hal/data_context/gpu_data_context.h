#pragma once
// How the systems of one side reach that side's Kestrine context, and the derived formats every object allocated
// through it receives (the renderer's structure on the client, the compressed mirror on the server).

#include <memory>
#include <optional>
#include <vector>

#include "framework/context.h"
#include "kestrine/kestrine.h"

namespace hal {

class GpuDataContext {
 public:
  // Starts with a context of its own, which no worker pool serves: each side installs its real one with
  // set_context before anything is submitted. The framework handle is not kept.
  explicit GpuDataContext(framework::ContextHandle);

  // Releases the held context (ending it if this was its last holder), stores `context`, and makes the provider
  // list exactly `provider`.
  void set_context(kestrine::Context context, kestrine::ProviderRef provider);
  // The same with no derived formats (until the renderer supplies its provider).
  void set_context(kestrine::Context context);

  const kestrine::Context& context() const { return context_; }
  const std::vector<kestrine::ProviderRef>& providers() const { return providers_; }

  // An unlabelled object of format F in the context, with one derived format per installed provider.
  template <kestrine::AllocatableFormat F>
  kestrine::Object allocate(const kestrine::DescriptorOf<F>& descriptor) const {
    return context_.allocate<F>(descriptor, std::nullopt, std::span<const kestrine::ProviderRef>(providers_));
  }

 private:
  std::vector<kestrine::ProviderRef> providers_;
  kestrine::Context context_;
};

// Lets a framework context hand its parallel work to the worker pool through a work slot.
class WorkSlotHook final : public framework::ThreadPoolHook {
 public:
  explicit WorkSlotHook(std::shared_ptr<kestrine::WorkSlot> slot) : slot_(std::move(slot)) {}
  void set_work(Work work) override { slot_->set_work(std::move(work)); }
  const std::shared_ptr<kestrine::WorkSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<kestrine::WorkSlot> slot_;
};

}  // namespace hal
