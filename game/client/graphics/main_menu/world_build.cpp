#include "game/client/graphics/main_menu/world_build.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "game/client/graphics/main_menu/file_dialog.h"

namespace main_menu {

std::shared_ptr<WorldBuild> spawn_world_build(const framework::TaskExecutor& executor, framework::CancelFlag cancel,
                                              WorldSource source, bool swap_yz, std::uint32_t scale_shift,
                                              WorldBuilder builder) {
  auto build = std::make_shared<WorldBuild>();
  // The thread owns its half of the outcome and of the progress: a menu that goes away drops the task, and a
  // generator built late is released with the thread's last reference.
  auto outcome = std::make_shared<Pending<BuildResult>>();
  try {
    std::thread([build, outcome, source = std::move(source), swap_yz, scale_shift, builder = std::move(builder)] {
      outcome->set(builder(source, swap_yz, scale_shift, build->progress));
    }).detach();
  } catch (const std::system_error& error) {
    outcome->set(base::Err(std::string(error.what())));
  }
  executor.spawn(
      [build, outcome](framework::TaskEvents& events) {
        std::optional<BuildResult> built = outcome->take();
        if (!built) return framework::TaskPoll::pending;
        if (*built) {
          events.raise(WorldBuilt{build, framework::TakeOnce(std::move(*built).value())});
        } else {
          events.raise(WorldBuildFailed{build, model_error_line(built->error())});
        }
        return framework::TaskPoll::ready;
      },
      std::move(cancel));
  return build;
}

std::string build_progress_text(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return {};
  return fmt::format("{} of {} regions", done, total);
}

}  // namespace main_menu
