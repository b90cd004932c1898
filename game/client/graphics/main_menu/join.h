#pragma once
// Joining a server over TCP, off the main thread: name resolution has no bound of its own, and the menu must keep
// drawing meanwhile. Every resolved address is tried in the resolver's order with a 1 s connect time-out each, so a
// name with an IPv6 and an IPv4 address reaches a server that listens on only one of them.
//
//   spawn_join(*executor, menu_cancel_flag, "localhost:9091");
//   // later, from the task: JoinConnected (the connected socket), or ShowMenuError with the reason
//
// The reason is "Could not find network address." when nothing resolves, else the system's text for the last
// address's failure.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/event.h"
#include "framework/task_executor.h"
#include "game/network/tcp/socket.h"

namespace main_menu {

inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

// A connected socket to the server, or the error line's text.
using JoinResult = base::Result<network::tcp::Socket, std::string>;

// Raised by the join task; the menu takes the socket out.
struct JoinConnected {
  framework::TakeOnce<network::tcp::Socket> socket;
};

// Resolves and connects on the caller's thread.
JoinResult connect_to_server(std::string_view address);

// What the join task runs on its own thread (tests hold it back or fake it).
using JoinConnector = std::function<JoinResult(const std::string& address)>;

void spawn_join(const framework::TaskExecutor& executor, framework::CancelFlag cancel, std::string address,
                JoinConnector connector = &connect_to_server);

}  // namespace main_menu
