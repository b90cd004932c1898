#pragma once
// Inanimate objects of the server world. Settling them into the terrain is not part of the game yet and nothing
// creates one, so the tick visits nothing; it still measures against the players' positions and uses the world
// exclusively, as the settling will.

#include <optional>

#include "ecs/entity.h"
#include "framework/context.h"
#include "framework/task_executor.h"
#include "game/chunk/chunk_map.h"
#include "game/entity/player.h"
#include "game/timing/tick_timer.h"
#include "game/world/entity_world.h"

namespace entity::inanimate {

class InanimateObjects {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<timing::TickTimer>, framework::Mutable<game::world::EntityWorld>,
                              framework::Mutable<chunk::ChunkMap>, framework::Shared<framework::TaskExecutor>>;
  static constexpr auto handlers() { return framework::handlers(&InanimateObjects::on_tick); }

  InanimateObjects(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps), cancel_(framework::make_cancel_flag()) {}
  ~InanimateObjects() { cancel_->store(true); }
  InanimateObjects(const InanimateObjects&) = delete;
  InanimateObjects& operator=(const InanimateObjects&) = delete;

  void on_tick(const timing::Tick&);

  // Set when the system goes; tasks it spawns stop then.
  const framework::CancelFlag& cancel_flag() const { return cancel_; }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  framework::CancelFlag cancel_;
  std::optional<ecs::Entity> pending_;
};

}  // namespace entity::inanimate

namespace entity {

// Installing it installs the player manager and the inanimate objects.
class EntitySystems {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<player::PlayerManager>,
                                               framework::Shared<inanimate::InanimateObjects>>;
};

}  // namespace entity
