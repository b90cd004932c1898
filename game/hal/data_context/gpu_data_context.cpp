/*
 * Stores the context and the derived-format providers that later allocations use, and replaces
 * both together so that no provider of an earlier context stays behind.
 */
#include "game/hal/data_context/gpu_data_context.h"

namespace hal {

GpuDataContext::GpuDataContext(framework::ContextHandle) : context_(kestrine::Context::create()) {}

void GpuDataContext::set_context(kestrine::Context context, kestrine::ProviderRef provider) {
  context_ = std::move(context);
  std::vector<kestrine::ProviderRef> providers;
  providers.push_back(std::move(provider));
  // The swap leaves the former providers in the local vector, which releases them on return.
  providers_.swap(providers);
}

void GpuDataContext::set_context(kestrine::Context context) {
  context_ = std::move(context);
  providers_.clear();
}

}  // namespace hal
