#pragma once
// Fills the client's two replication registries once, at client start-up: the synchroniser lists (the same lists
// and order as the server's, so wire indices agree) and the Transform interpolator with its interval. Each
// registry raises its change event once; holders of copies take new ones when it is handled.

#include "framework/context.h"
#include "game/network/ecs/component_sync_registry.h"
#include "game/network/ecs/interpolator.h"

namespace network::ecs {

class ClientNetworkSetup {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<ComponentSyncRegistry>, framework::Mutable<InterpolatorRegistry>>;

  explicit ClientNetworkSetup(Dependencies deps);
};

}  // namespace network::ecs
