#pragma once
// The synchroniser lists of one context. The server root fills the server's once, the client's network setup the
// client's; the first mutable use raises SynchronizersChanged once, and every holder of a copy then takes a new one
// (copies are made with clone_synchronizer_lists).

#include "framework/resource.h"
#include "game/network/ecs/synchronizer.h"

namespace network::ecs {

struct SynchronizersChanged {};

class ComponentSyncRegistry : public framework::Resource<SynchronizerLists, SynchronizersChanged> {
 public:
  using Resource::Resource;

  const SynchronizerLists& lists() const { return get(); }
  // Raises SynchronizersChanged unless it was raised and not yet handled.
  SynchronizerLists& lists_mut() { return get_mut(); }
};

}  // namespace network::ecs
