/*
 * Carries a file choice from dialog to loaded bytes as a state machine advanced by polling. The
 * states are tested in sequence, so one poll can pass through several when results are already
 * there. A cancelled dialog finishes without raising an event.
 */
#include "game/client/graphics/main_menu/pick_model_file.h"

#include "game/client/graphics/main_menu/menu_events.h"
#include "game/client/graphics/main_menu/model_format.h"

namespace main_menu {

framework::TaskPoll PickModelFile::poll(framework::TaskEvents& events) {
  if (std::holds_alternative<Start>(state_)) state_ = Choosing{dialog_->open(model_dialog_options())};

  if (auto* choosing = std::get_if<Choosing>(&state_)) {
    std::optional<DialogChoice> choice = choosing->choice->take();
    if (!choice) return framework::TaskPoll::pending;
    // The outer optional is empty while the dialog has no answer; an empty inner one means it was
    // cancelled.
    if (!*choice) {
      state_ = Done{};
      return framework::TaskPoll::ready;
    }
    std::string path = std::move(**choice);
    // The read must start before path is moved into the new state, and that assignment leaves
    // `choosing` dangling.
    auto read = read_whole_file(path);
    state_ = Reading{std::move(path), std::move(read)};
  }

  if (auto* reading = std::get_if<Reading>(&state_)) {
    std::optional<FileRead> read = reading->read->take();
    if (!read) return framework::TaskPoll::pending;
    if (!*read) {
      events.raise(ModelFileUnreadable{std::string(kCouldNotReadFile) + read->error()});
    } else {
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read).value());
      events.raise(ModelFileLoaded{std::string(model_format_for_file_name(file_name_of(reading->path))),
                                   std::move(bytes)});
    }
    state_ = Done{};
  }
  // Polling again in Done lands here and raises nothing twice.
  return framework::TaskPoll::ready;
}

std::unique_ptr<framework::Task> pick_model_file(std::shared_ptr<FileDialog> dialog) {
  return std::make_unique<PickModelFile>(std::move(dialog));
}

}  // namespace main_menu
