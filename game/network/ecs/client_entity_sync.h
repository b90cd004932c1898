#pragma once
// The client's mirror of the server's entities. SynchronizeEntities and RefreshEntities are applied to the client
// world under the server's own indices and generations:
//
//   - a Full record spawns the entity afresh unless the client holds a newer version;
//   - a Delta record updates an entity in place while its version equals the one held; a newer version (below the
//     watermark + 2) puts the entity on a refresh request, raised once while no refresh has arrived since;
//   - a known entity absent from a full pass is despawned when its version is older than the pass's watermark;
//   - a refresh always wins, and any refresh ends the outstanding request.
//
// Records come from the server, so they are outside input: the first malformed component record of a message
// ends that message with one warning (nothing after it is applied); the connection stays.

#include <cstdint>

#include <absl/container/inlined_vector.h>

#include "framework/context.h"
#include "game/network/codec/messages.h"
#include "game/network/ecs/component_sync_registry.h"
#include "game/world/entity_collection.h"
#include "game/world/entity_world.h"

namespace network::ecs {

struct SyncedEntity {
  Entity entity;
  std::uint64_t version = 0;
};

class ClientEntitySync {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<game::world::EntityWorld>,
                                               framework::Shared<ComponentSyncRegistry>>;
  static constexpr auto handlers() {
    return framework::handlers(&ClientEntitySync::on_synchronize_entities,
                               &ClientEntitySync::on_synchronizers_changed, &ClientEntitySync::on_refresh_entities);
  }

  ClientEntitySync(framework::ContextHandle context, Dependencies deps);
  // Leaving the game removes every replicated entity from the client world.
  ~ClientEntitySync();
  ClientEntitySync(const ClientEntitySync&) = delete;
  ClientEntitySync& operator=(const ClientEntitySync&) = delete;

  void on_synchronize_entities(const on::SynchronizeEntities& message);
  void on_synchronizers_changed(const SynchronizersChanged&);
  void on_refresh_entities(const on::RefreshEntities& message);

  const game::world::EntityCollection<SyncedEntity>& known() const { return known_; }
  bool refresh_outstanding() const { return refresh_outstanding_; }

 private:
  // False when a record was malformed: the warning is written and the message ends there.
  bool apply(const EntityRecord& record, ::ecs::World& world) const;
  void despawn_known(::ecs::World& world);

  framework::ContextHandle context_;
  Dependencies deps_;
  game::world::EntityCollection<SyncedEntity> known_;
  game::world::EntityCollection<SyncedEntity> previous_;
  SynchronizerLists synchronizers_;
  bool refresh_outstanding_ = false;
};

}  // namespace network::ecs
