#pragma once
// The main menu's own events.
//
// - ShowMenuError: the text goes into the menu's error line and the loading window gives way to the menu again
//   (raised by a failed join and by the client session when the server is lost).
// - ModelFileUnreadable: a chosen model file that could not be read; its text goes into the error line and nothing
//   else changes. The dialog may end while a game is being started, and that start goes on.
// - ModelFileLoaded: a model file chosen in the file dialog, with its format name (model_format.h) and its whole
//   contents, shared and never copied on the way to the server's generator.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace main_menu {

using FileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ShowMenuError {
  std::string message;
};

struct ModelFileUnreadable {
  std::string message;
};

struct ModelFileLoaded {
  std::string format;
  FileBytes bytes;
};

}  // namespace main_menu
