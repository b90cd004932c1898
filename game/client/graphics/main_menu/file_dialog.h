#pragma once
// The file-open dialog layer: the dialog and the reading of the chosen file run on threads of their own and hand
// their results back through a Pending value the menu's task polls, so the window keeps drawing meanwhile.
//
//   std::shared_ptr<FileDialog> dialog = std::make_shared<ZenityFileDialog>();
//   auto choice = dialog->open(model_dialog_options());  // later: choice->take() -> path, or none when cancelled
//   auto read = read_whole_file(path);                    // later: read->take() -> bytes, or the reason
//
// The real dialog is the desktop's zenity, started without a shell; tests put a FileDialog of their own in its
// place.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace main_menu {

// A result that another thread delivers once.
template <class T>
class Pending {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The result once delivered (once; later calls give nothing).
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> taken = std::move(value_);
    value_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

// No title, folder, file name or parent: the system's defaults apply.
struct DialogOptions {
  std::vector<DialogFilter> filters;
};

// "Voxel models" (btm, gvox, vox, vxl), then "All files".
DialogOptions model_dialog_options();

// The chosen file's path, or nothing when the dialog was cancelled.
using DialogChoice = std::optional<std::string>;

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Opens a dialog for one file. An open dialog that nobody waits for any more stays until the player closes it;
  // its result is then dropped.
  virtual std::shared_ptr<Pending<DialogChoice>> open(const DialogOptions& options) = 0;
};

// zenity --file-selection on a thread of its own; exit status 0 is a choice, any other is a cancel (1 is the
// player's; a zenity that cannot start is logged once per dialog).
class ZenityFileDialog final : public FileDialog {
 public:
  std::shared_ptr<Pending<DialogChoice>> open(const DialogOptions& options) override;
};

// Files larger than this are refused unread: a world comes from far fewer bytes, and the whole file is held twice
// on its way to the server.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{1} << 30;

inline constexpr std::string_view kCouldNotReadFile = "Could not read file: ";
inline constexpr std::string_view kFileTooLarge = "The file is larger than 1 GiB.";

// The reason when it fails: the system's error text, or kFileTooLarge.
using FileRead = base::Result<std::vector<std::uint8_t>, std::string>;

// Reads the file whole on a short-lived thread of its own.
std::shared_ptr<Pending<FileRead>> read_whole_file(std::string path);
// The same read on the caller's thread.
FileRead read_whole_file_now(const std::string& path);

// The last component of a path, or an empty text when there is none.
std::string_view file_name_of(std::string_view path);

}  // namespace main_menu
