#pragma once
// The task behind the menu's "Choose file...": asks for a model file through the dialog, reads it whole and
// delivers it as ModelFileLoaded with the format its name gives. It never blocks: while the dialog is open or the
// file is being read, each poll returns at once.
//
//   Start --first poll--> Choosing --cancelled--> Done
//                                  --chosen-->    Reading --read--> Done (ModelFileLoaded)
//                                                         --failed-> Done (ModelFileUnreadable "Could not read ...")
//
//   executor->spawn(pick_model_file(dialog), menu_cancel_flag);
//
// The menu's cancel flag is set when the menu goes away; the executor then drops the task and an open dialog's
// choice is never delivered.

#include <memory>
#include <string>
#include <variant>

#include "framework/task_executor.h"
#include "game/client/graphics/main_menu/file_dialog.h"
#include "game/client/graphics/main_menu/menu_events.h"

namespace main_menu {

class PickModelFile final : public framework::Task {
 public:
  explicit PickModelFile(std::shared_ptr<FileDialog> dialog) : dialog_(std::move(dialog)) {}

  framework::TaskPoll poll(framework::TaskEvents& events) override;

 private:
  struct Start {};
  struct Choosing {
    std::shared_ptr<Pending<DialogChoice>> choice;
  };
  struct Reading {
    std::string path;
    std::shared_ptr<Pending<FileRead>> read;
  };
  struct Done {};

  std::shared_ptr<FileDialog> dialog_;
  std::variant<Start, Choosing, Reading, Done> state_ = Start{};
};

// The task, to be spawned with the menu's cancel flag.
std::unique_ptr<framework::Task> pick_model_file(std::shared_ptr<FileDialog> dialog);

}  // namespace main_menu
