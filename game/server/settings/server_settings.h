#pragma once
// The server's world settings: how much generation and chunk streaming one tick does and how far around each
// player the world is loaded. Nothing changes them at run time; users borrow them shared and re-read them on
// ServerSettingsChanged.

#include <cstdint>

#include "framework/resource.h"

namespace server {

struct ServerSettingsChanged {};

struct ServerSettingsState {
  // The map generation managers take at most generation_budget + generation_budget_extra keys per batch.
  std::uint32_t generation_budget = 10;
  std::uint32_t generation_budget_extra = 1;
  std::uint32_t chunks_per_tick = 15;
  std::uint32_t provoking_radius = 1000;  // voxels
  // Connections beyond this many players are released at once: each player costs the server memory and work.
  std::uint32_t max_players = 32;
  // Players one network address may have at once (the host's own player aside), so that one machine cannot take
  // every place. Loopback is one address like any other: runs that join many local bots raise it.
  std::uint32_t max_players_per_address = 8;
  // Memory holding bytes that wait to be sent, over all players together (each is also held to 64 MiB of its own):
  // past this, the players furthest behind are dropped ("send buffer overflow"). The answers and trees built for
  // players who do not read come on top of it, so it is kept to what one player may hold: 29 such players then
  // grow the process by about 200 MiB at its peak (about 300 MiB with 128 MiB).
  std::uint64_t max_unsent_bytes = std::uint64_t{64} << 20;
  // While the world store (it lives in memory) holds more than this many bytes in its pages in use, terrain edits are
  // refused instead of the store growing until memory runs out. Its length, which grows in large steps ahead of
  // use, is not what counts.
  std::uint64_t max_store_bytes = std::uint64_t{2} << 30;
  // Chunks one player may newly modify per minute: the store is shared, so no single player may fill it.
  std::uint32_t new_chunks_per_minute = 64;
};

class ServerSettings : public framework::Resource<ServerSettingsState, ServerSettingsChanged> {
 public:
  explicit ServerSettings(framework::ContextHandle context) : Resource(std::move(context)) {}
};

}  // namespace server
