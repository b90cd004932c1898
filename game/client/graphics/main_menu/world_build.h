#pragma once
// Building a hosted world's generator off the main thread: reading and checking a large bricktree map or decoding a
// large model file takes seconds, and the menu must keep drawing meanwhile. The build runs on a short-lived thread
// of its own rather than on the worker pool, whose workers the client's commands (and a server still stopping) need
// while it runs, and which would wait for it at exit; a task on the client's executor polls it and raises the
// outcome.
//
//   std::shared_ptr<WorldBuild> build = spawn_world_build(*executor, menu_cancel_flag, source, swap_yz, scale_shift);
//   // each frame: build->progress (regions read of regions); later, from the task: WorldBuilt or WorldBuildFailed
//   build->progress.request_stop();  // nobody waits any more: the read ends early and its outcome is dropped
//
// Both events name their build, so the menu can tell the outcome of the build it waits for from that of one it gave
// up on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/progress.h"
#include "framework/event.h"
#include "framework/task_executor.h"
#include "game/client/graphics/main_menu/world_source.h"

namespace main_menu {

// One build under way: what the menu watches.
struct WorldBuild {
  base::Progress progress;
};

struct WorldBuilt {
  std::shared_ptr<const WorldBuild> build;
  framework::TakeOnce<generation_manager::TerrainGenerator> generator;
};

// The error line's text (model_error_line).
struct WorldBuildFailed {
  std::shared_ptr<const WorldBuild> build;
  std::string message;
};

// What the build's thread runs (tests hold it back or fake it); build_generator by default.
using WorldBuilder = std::function<BuildResult(const WorldSource& source, bool swap_yz, std::uint32_t scale_shift,
                                               base::Progress& progress)>;

std::shared_ptr<WorldBuild> spawn_world_build(const framework::TaskExecutor& executor, framework::CancelFlag cancel,
                                              WorldSource source, bool swap_yz, std::uint32_t scale_shift,
                                              WorldBuilder builder);

// The loading window's second line while a build has taken over kShowProgressAfter: "{done} of {total} regions", or
// nothing while the count of regions is not known.
inline constexpr std::uint64_t kShowProgressAfterMillis = 1000;
std::string build_progress_text(std::uint64_t done, std::uint64_t total);

}  // namespace main_menu
