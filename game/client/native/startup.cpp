#include "game/client/native/startup.h"

#include <memory>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "framework/context.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/native/client_systems.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/hal/event_loop/dispatch.h"
#include "game/hal/event_loop/event_loop.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/settings/host_resources.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/window_backend.h"
#include "kestrine/kestrine.h"
#include "kestrine/worker_pool.h"

namespace client {

int run_client() {
  logging::init_from_env();

  framework::Context client;
  client.flush(framework::InstallSystem::of<hal::ProcessExitHandler>(),
               framework::InstallSystem::of<hal::FrameThrottle>(), framework::InstallSystem::of<hal::EventLoopTarget>());
  client.get_mut<hal::EventLoopTarget>()->window_builder = &hal::windowing::create_window;
  // The allocation-failure stop is the process allocator's own (linked into the program).

  const std::size_t workers = kestrine::WorkerPool::worker_count();
  logging::info("client", "Starting persistent threadpool with {} worker(s).", workers);

  kestrine::Context client_world = kestrine::Context::create();
  kestrine::Context server_world = kestrine::Context::create();
  auto client_slot = std::make_shared<kestrine::WorkSlot>();
  auto server_slot = std::make_shared<kestrine::WorkSlot>();
  // Never destroyed: its workers live until the process ends (a close request ends it without unwinding).
  auto* pool = new kestrine::WorkerPool();
  pool->add_source(client_slot);
  pool->add_source(server_slot);
  pool->add_context(client_world);
  pool->add_context(server_world);
  pool->start(workers);

  client.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<hal::HostResources>());
  client.set_thread_pool_hook(std::make_shared<hal::WorkSlotHook>(client_slot));
  // Every brick tree of the client carries the ray marcher's intersection structure.
  client.get_mut<hal::GpuDataContext>()->set_context(
      client_world, graphics::ray_marcher::intersection_as::intersection_as_provider());
  {
    auto host = client.get_mut<hal::HostResources>();
    host->get_mut().server_context = server_world;
    host->get_mut().server_work_slot = server_slot;
  }

  // Installed by the loop at its first full dispatch, once a device exists: the game context, then the client
  // manager with everything it holds (the frame phases on the window's surface, the overlay, the main menu).
  framework::EventBatch deferred(framework::InstallSystem::of<state::GameContext>(),
                                 framework::Deferred(framework::InstallSystem::of<ClientManager>()));

  auto created = hal::EventLoop::create();
  if (!created) base::fatal("Could not create event loop. " + created.error());
  std::unique_ptr<hal::EventLoop> loop = std::move(created).value();
  client.flush(hal::SetEventLoopTarget{&loop->target()}, framework::InstallSystem::of<hal::windowing::WindowingBundle>(),
               hal::SetEventLoopTarget{nullptr});

  hal::EventLoopState state(client, std::move(deferred), &loop->target());
  hal::windowing::SystemLoopServices services(client);
  loop->run([&](const hal::PlatformEvent& event, const hal::WindowTarget&) {
    return state.handle_platform_event(event, services);
  });
  return 0;
}

}  // namespace client
