#pragma once
// The port a hosted world is opened to TCP on, as the player typed it: an optional "+", then one or more decimal
// digits (leading zeros allowed), nothing else, from 1 to 65535. Port 0 would let the system pick a port nobody
// could be told, so it is refused like any other text that is not a port.

#include <cstdint>
#include <optional>
#include <string_view>

namespace main_menu {

inline constexpr std::string_view kInvalidPort = "The port must be a number from 1 to 65535.";

std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace main_menu
