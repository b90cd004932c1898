#pragma once
// How the whole client finds the local player's entity. The game joiner writes it when the server admits the
// player; a later game overwrites it; nothing clears it. Reading it before the first join is a broken invariant.
// A handle of generation 0 names no entity (the entity store never hands one out), so it stands for "no player".

#include "ecs/entity.h"
#include "framework/context.h"

namespace client::state {

inline constexpr const char* kGameContextUninitialized = "Game context was not initialized prior to use.";

class GameContext {
 public:
  GameContext() = default;
  explicit GameContext(framework::ContextHandle) {}

  // The local player; stops with kGameContextUninitialized before the first join.
  ecs::Entity player() const;
  // Whether a join has happened (for readers that may run before one, without stopping).
  bool has_player() const { return player_.generation != 0; }
  // The game joiner's write, the entity handle exactly as the server sent it.
  void set_player(ecs::Entity player) { player_ = player; }

 private:
  ecs::Entity player_;
};

}  // namespace client::state
