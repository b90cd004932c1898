/*
 * Turns a change of generation mode into framework requests. The mode number picks a row of
 * function pointers that build the install and removal requests of one manager, and the result
 * goes to a callable that either raises it in the server context or records it. The switch holds
 * the mode whose manager it installed last, which tells it what to remove on a change or on
 * destruction.
 */
#include "game/server/generation_manager/mode_switch.h"

#include <array>

#include "base/fatal.h"
#include "game/generation/bricktree_map/bricktree_map.h"
#include "game/server/generation_manager/empty_manager.h"
#include "game/server/generation_manager/flat_manager.h"
#include "game/server/generation_manager/map_manager.h"
#include "game/server/generation_manager/sphere_manager.h"

namespace generation_manager {
namespace {

// The managers depend on the holder, which depends on this switch: the table lives here, not in the header, so the
// switch's declaration does not need the managers'.
template <class Manager>
constexpr GenerationModeEntry entry_of() {
  // Lambdas without captures convert to plain function pointers, which lets the table be
  // constexpr.
  return {[] { return framework::InstallSystem::of<Manager>(); },
          [] { return framework::UninstallSystem::of<Manager>(); }};
}

// The row position is the mode number, so reordering rows changes which manager a mode installs.
constexpr std::array<GenerationModeEntry, kGenerationModeCount> kModeTable{
    entry_of<EmptyGenerationManager>(),
    entry_of<FlatGenerationManager>(),
    entry_of<SphereGenerationManager>(),
    entry_of<MapGenerationManager<generation::map::BrickTreeMap>>(),
    entry_of<MapGenerationManager<generation::map::GvoxMapLoader>>(),
};

}  // namespace

const GenerationModeEntry& generation_mode_entry(GenerationMode mode) {
  BR_ASSERT(mode < kGenerationModeCount, "Generation mode was out of range.");
  return kModeTable[mode];
}

void enter_generation_mode(const ModeRequests& requests, GenerationMode mode) {
  requests(framework::EventBox(generation_mode_entry(mode).install_request()));
}

void leave_generation_mode(const ModeRequests& requests, GenerationMode mode) {
  requests(framework::EventBox(generation_mode_entry(mode).removal_request()));
}

GenerationModeSwitch::GenerationModeSwitch(framework::ContextHandle context)
    : GenerationModeSwitch(ModeRequests([context = std::move(context)](framework::EventBox request) {
        context.raise(std::move(request));
      })) {}

GenerationModeSwitch::GenerationModeSwitch(ModeRequests requests) : requests_(std::move(requests)) {
  enter_generation_mode(requests_, current_mode_);
}

GenerationModeSwitch::~GenerationModeSwitch() { leave_generation_mode(requests_, current_mode_); }

void GenerationModeSwitch::on_set_mode(const SetGenerationMode& event) {
  // Without this return, setting the same mode again would remove the running manager and build a
  // new one, losing its state.
  if (event.mode == current_mode_) return;
  // Must come before the assignment, since current_mode_ still names the manager to remove.
  leave_generation_mode(requests_, current_mode_);
  current_mode_ = event.mode;
  enter_generation_mode(requests_, current_mode_);
}

}  // namespace generation_manager
