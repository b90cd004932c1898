/*
 * Builds the interpolator set completely before moving it into its registry, then replaces the
 * synchroniser lists, all inside the constructor, which keeps no state.
 */
#include "game/network/ecs/client_network_setup.h"

namespace network::ecs {

ClientNetworkSetup::ClientNetworkSetup(Dependencies deps) {
  {
    InterpolatorSet set;
    set.interpolators.push_back(std::make_unique<TransformInterpolator>());
    set.interval = kInterpolationInterval;
    deps.get_mut<InterpolatorRegistry>()->get_mut() = std::move(set);
  }
  deps.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
}

}  // namespace network::ecs
