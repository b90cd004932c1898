#pragma once
// The client's end of the player channel to a server of this process. It holds what arrives until the server's
// flush marker, as the TCP client stream does, so a hosted game applies each server flush at once like a joined
// one; unlike TCP it has no silence time-out, since a server thread busy with a large world is not a lost peer.

#include <memory>
#include <optional>

#include "framework/peer.h"
#include "game/network/tcp/channel.h"

namespace main_menu {

using LocalClientStream = network::tcp::ClientChannel;

inline std::unique_ptr<LocalClientStream> make_local_client_stream(std::unique_ptr<framework::MessageStream> end) {
  return std::make_unique<LocalClientStream>(std::move(end), timing::steady_clock(), std::nullopt);
}

}  // namespace main_menu
