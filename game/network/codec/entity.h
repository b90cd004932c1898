#pragma once
// An entity crosses the network as one u64: the generation (never 0) in the high half, the slot index in the low.

#include "ecs/entity.h"

namespace network::codec {

using Entity = ::ecs::Entity;

}  // namespace network::codec
