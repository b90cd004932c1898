/*
 * Runs a server on the calling thread, from building its context to destroying it, and returns
 * once ExitRequest is set. Installs and start events gather in one batch, which is held while GPU
 * requests are pending and flushed on the first idle poll. From then on an idle pass flushes one
 * ServerLoopStep, while a pass with requests pending only runs the context and pauses.
 */
#include "game/server/server_thread.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/hal/settings/gpu_adapter_list.h"
#include "game/network/tcp/listener.h"
#include "game/server/server.h"
#include "game/voxel/compression_as/compression_as.h"

namespace server {

namespace {

// What the server's loop polls: its context's pending GPU requests and its exit request.
class ServerPlatformSystems {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::GpuAdapterList>, framework::Shared<ExitRequest>>;
};

constexpr auto kPendingRequestPause = std::chrono::milliseconds(1);

}  // namespace

void run_server(ServerStartParameters parameters) {
  auto context = std::make_unique<framework::Context>();
  if (parameters.worker_pool)
    context->set_thread_pool_hook(std::make_shared<hal::WorkSlotHook>(parameters.worker_pool));

  // Flushed at once instead of batched, because the next statement borrows the resource this
  // installs.
  context->flush(framework::InstallSystem::of<hal::GpuDataContext>());
  context->get_mut<hal::GpuDataContext>()->set_context(std::move(parameters.data_context),
                                                       voxel::compression_as::compression_as_provider(0));

  framework::EventBatch start_batch;
  bool start_batch_held = true;
  start_batch.push(framework::InstallSystem::of<Server>());
  start_batch.push(generation_manager::InitializeTerrainGenerator{
      generation_manager::GeneratorSlot(std::move(parameters.generator))});
  start_batch.push(administration::AddAdministrator{
      framework::TakeOnce<administration::Channel>(std::move(parameters.admin_stream))});
  if (parameters.overcast) start_batch.push(ServerStartup{});

  // The config is installed and filled in now while the listener waits in the batch, so the port,
  // address and opened socket are set before it is installed.
  if (parameters.tcp_port) {
    context->flush(framework::InstallSystem::of<network::tcp::TcpListenerConfig>());
    auto config = context->get_mut<network::tcp::TcpListenerConfig>();
    auto& settings = config->get_mut();  // raises TcpListenerConfigChanged once
    settings.port = *parameters.tcp_port;
    settings.address = parameters.tcp_address;
    if (parameters.tcp_socket)
      settings.opened = std::make_shared<network::tcp::Socket>(std::move(parameters.tcp_socket));
    start_batch.push(framework::InstallSystem::of<network::tcp::TcpConnectionListener>());
  }
  for (framework::EventBox& event : parameters.start_events) start_batch.push(std::move(event));

  logging::info(kLogTarget, "Server started.");
  // The loop reads ExitRequest and GpuAdapterList from its first pass, before the batch is
  // flushed, so their install cannot wait in it.
  context->flush(framework::InstallSystem::of<ServerPlatformSystems>());

  for (;;) {
    if (context->get<ExitRequest>()->requested) {
      // If the batch is still held, its events are destroyed here, ahead of the context.
      start_batch = framework::EventBatch();
      context.reset();
      return;
    }
    const bool was_empty = context->get_mut<hal::GpuAdapterList>()->poll();
    if (!was_empty) {
      context->run();
      std::this_thread::sleep_for(kPendingRequestPause);
      continue;
    }
    if (start_batch_held) {
      start_batch_held = false;
      context->flush(std::exchange(start_batch, framework::EventBatch()));
    }
    context->flush(ServerLoopStep{});
  }
}

}  // namespace server
