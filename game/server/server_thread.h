#pragma once
// The body of a hosted game's server thread: builds a context of its own, installs the server's systems in a fixed
// order, raises the start events once, then turns loop iterations into ticks until the server asks to exit.
//
//   auto [host_end, server_end] = framework::create_channel_pair();
//   std::thread thread(server::run_server, server::ServerStartParameters{std::move(server_end), ...});
//   // host: send administration::notify::AddPlayer / StopServer over host_end; ServerStopped comes back.
//
// The server draws nothing: GPU requests of its context (if any) are polled, the start waits for them, and the loop
// sleeps about a millisecond between polls instead of spinning.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "framework/event.h"
#include "framework/peer.h"
#include "game/network/tcp/socket.h"
#include "game/server/generation_manager/terrain_generator.h"
#include "kestrine/kestrine.h"
#include "kestrine/worker_pool.h"

namespace server {

struct ServerStartParameters {
  std::unique_ptr<framework::MessageStream> admin_stream;
  generation_manager::TerrainGenerator generator;
  kestrine::Context data_context = kestrine::Context::create();
  // Where the pool runs the server context's parallel work (none: everything on the server thread).
  std::shared_ptr<kestrine::WorkSlot> worker_pool;
  std::optional<std::uint16_t> tcp_port;
  // Bind address of the listener, host order (every interface by default; tests keep to loopback).
  std::uint32_t tcp_address = 0;
  // The port already opened by the host (listening on tcp_address and tcp_port); empty: the listener binds.
  network::tcp::Socket tcp_socket;
  bool overcast = false;
  // Raised last in the start batch (a test's failure, say a FatalServerError, reaches the server this way).
  std::vector<framework::EventBox> start_events;
};

void run_server(ServerStartParameters parameters);

}  // namespace server
