/*
 * Runs a blocking connector on a detached thread and brings its outcome back to the menu as an
 * event. Thread and polling task share one pending result: the thread fills it, the task takes it
 * and raises the event.
 */
#include "game/client/graphics/main_menu/join.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "game/client/graphics/main_menu/file_dialog.h"
#include "game/client/graphics/main_menu/menu_events.h"

namespace main_menu {

JoinResult connect_to_server(std::string_view address) {
  auto addresses = network::tcp::resolve(address);
  if (!addresses || addresses->empty()) return base::Err(std::string(network::tcp::kAddressNotFound));
  // The empty check above guarantees at least one attempt, so a failure here has set this.
  std::string reason;
  for (const network::tcp::SocketAddress& candidate : *addresses) {
    auto socket = network::tcp::connect(candidate, kConnectTimeout);
    if (socket) return std::move(socket).value();
    reason = display(socket.error());
  }
  return base::Err(std::move(reason));
}

void spawn_join(const framework::TaskExecutor& executor, framework::CancelFlag cancel, std::string address,
                JoinConnector connector) {
  // The thread owns its half of the result; a menu that goes away drops the task, and a late socket is closed with
  // the last reference.
  auto result = std::make_shared<Pending<JoinResult>>();
  // Starting a thread can throw; storing that error as the result lets the task below finish
  // instead of staying pending.
  try {
    std::thread([result, address = std::move(address), connector = std::move(connector)] {
      result->set(connector(address));
    }).detach();
  } catch (const std::system_error& error) {
    result->set(base::Err(std::string(error.what())));
  }
  // Cancelling reaches only this task: the thread still runs until its connector returns.
  executor.spawn(
      [result](framework::TaskEvents& events) {
        std::optional<JoinResult> joined = result->take();
        if (!joined) return framework::TaskPoll::pending;
        if (*joined) {
          events.raise(JoinConnected{framework::TakeOnce(std::move(*joined).value())});
        } else {
          events.raise(ShowMenuError{std::move(*joined).error()});
        }
        return framework::TaskPoll::ready;
      },
      std::move(cancel));
}

}  // namespace main_menu
