#pragma once
// Failures of a peer's channel: an I/O error kind and the text that names the cause. Everything a peer can send
// that the codec refuses ends up as one of these; none of them is fatal.

#include <cstdint>
#include <string>
#include <string_view>

namespace network::codec {

enum class IoErrorKind : std::uint8_t {
  invalid_data,
  unexpected_eof,
  would_block,
  connection_aborted,
  other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::invalid_data;
  std::string text;

  bool operator==(const IoError&) const = default;
};

inline IoError invalid_data(std::string text) { return IoError{IoErrorKind::invalid_data, std::move(text)}; }

inline const std::string& display(const IoError& error) { return error.text; }

}  // namespace network::codec
