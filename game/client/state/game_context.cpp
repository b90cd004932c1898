/*
 * Hands out the player's handle, stopping first while its generation is 0.
 */
#include "game/client/state/game_context.h"

#include "base/fatal.h"

namespace client::state {

ecs::Entity GameContext::player() const {
  BR_ASSERT(has_player(), kGameContextUninitialized);
  return player_;
}

}  // namespace client::state
