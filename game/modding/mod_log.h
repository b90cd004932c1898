#pragma once
// The one host interface mods get, "voxel_engine_types::Logger": function 0, `mod_log`, writes a mod's text into the
// program's log with target "modding". Its argument buffer comes from the mod (outside input) and is checked
// whole before anything is logged: a 32-bit little-endian level index below 5, then a 64-bit little-endian byte
// count and that many bytes of UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace modding {

inline constexpr const char* kLogTarget = "modding";
inline constexpr std::string_view kLoggerInterface = "voxel_engine_types::Logger";
inline constexpr std::uint32_t kModLogFunction = 0;
inline constexpr std::string_view kLevelExpectation = "variant index 0 <= i < 5";

// 0 trace, 1 debug, 2 info, 3 warn, 4 error.
enum class ModLogLevel : std::uint32_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct ModLogCall {
  ModLogLevel level = ModLogLevel::trace;
  std::string_view text;  // within the decoded buffer
};

// Why a call failed; the text goes back to the interpreter as its trap message.
struct ModCallError {
  std::string text;
};

base::Result<ModLogCall, ModCallError> decode_mod_log(std::span<const std::byte> args);
// Logs `text` unchanged at the level of `level` with target "modding".
void log_from_mod(ModLogLevel level, std::string_view text);
// One call of the Logger interface: decodes, then logs. Nothing is logged when it fails.
base::Result<void, ModCallError> call_logger(std::uint32_t function, std::span<const std::byte> args);

}  // namespace modding
