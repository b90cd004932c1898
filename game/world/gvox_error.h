#pragma once
// The error of a model read: the voxel-format library's result code and its message text. It travels back to the
// library (which hands it to whoever started the blit) and ends on the main menu's error line.

#include <cstdint>
#include <string>

namespace world {

struct GvoxError {
  // The library's code for a parameter it cannot work with; also used for model ranges that leave our coordinate
  // range, which the library itself accepts.
  static constexpr std::int32_t kInvalidParameter = -2;

  std::int32_t code = 0;
  std::string message;

  friend bool operator==(const GvoxError&, const GvoxError&) = default;
};

inline const std::string& display(const GvoxError& error) { return error.message; }

}  // namespace world
