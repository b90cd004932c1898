/*
 * Decodes a mod's log call from little-endian bytes and writes it to the log. A call passes the
 * function check, then decoding, then the level filter, and a refused call returns its error
 * before anything is written. The decoded text is a view into the argument buffer, which must
 * outlive its use.
 */
#include "game/modding/mod_log.h"

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace modding {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below from reading past the end when a sequence is cut short.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as
    // overlong.
    if (code < kMinimum[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

template <class T>
T read_le(std::span<const std::byte> bytes) {
  T value = 0;
  // Puts the lowest byte first whatever the machine's byte order. The span must hold at least
  // sizeof(T) bytes.
  for (std::size_t k = 0; k < sizeof(T); ++k) value |= static_cast<T>(std::to_integer<std::uint8_t>(bytes[k])) << (8 * k);
  return value;
}

}  // namespace

base::Result<ModLogCall, ModCallError> decode_mod_log(std::span<const std::byte> args) {
  if (args.size() < 4) return base::Err(ModCallError{"unexpected end of the level argument"});
  const auto index = read_le<std::uint32_t>(args.first(4));
  if (index > 4) return base::Err(ModCallError{fmt::format("invalid level {}, expected {}", index, kLevelExpectation)});
  args = args.subspan(4);
  if (args.size() < 8) return base::Err(ModCallError{"unexpected end of the text length"});
  const auto length = read_le<std::uint64_t>(args.first(8));
  args = args.subspan(8);
  // Compared at 64 bits before the narrowing cast below. Bytes left over after the text are
  // ignored.
  if (length > args.size()) return base::Err(ModCallError{"unexpected end of the text"});
  const std::string_view text(reinterpret_cast<const char*>(args.data()), static_cast<std::size_t>(length));
  if (!valid_utf8(text)) return base::Err(ModCallError{"the text is not UTF-8"});
  return ModLogCall{static_cast<ModLogLevel>(index), text};
}

void log_from_mod(ModLogLevel level, std::string_view text) {
  // Converts by number, so both enums must keep their levels in the same order.
  const auto log_level = static_cast<logging::Level>(static_cast<std::uint32_t>(level));
  if (logging::enabled(log_level, kLogTarget)) logging::write(log_level, kLogTarget, text);
}

base::Result<void, ModCallError> call_logger(std::uint32_t function, std::span<const std::byte> args) {
  if (function != kModLogFunction)
    return base::Err(ModCallError{fmt::format("the Logger interface has no function {}", function)});
  auto call = decode_mod_log(args);
  if (!call) return base::Err(std::move(call.error()));
  log_from_mod(call->level, call->text);
  return {};
}

}  // namespace modding
