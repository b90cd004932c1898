#pragma once
// What every hosted server needs from the client's start-up: the Kestrine context set aside for the server world
// and the server's work slot, on which the pool runs the server context's parallel work. Start-up fills it once;
// the local game host hands both to each server thread it starts.

#include <memory>

#include "framework/resource.h"
#include "kestrine/kestrine.h"
#include "kestrine/worker_pool.h"

namespace hal {

struct HostResourcesChanged {};

struct HostResourcesState {
  // Placeholders until start-up writes the real ones: a context and a slot that no worker serves.
  kestrine::Context server_context = kestrine::Context::create();
  std::shared_ptr<kestrine::WorkSlot> server_work_slot = std::make_shared<kestrine::WorkSlot>();
};

class HostResources : public framework::Resource<HostResourcesState, HostResourcesChanged> {
 public:
  using Resource::Resource;
};

}  // namespace hal
