#pragma once
// Keeps exactly one generation manager installed in the server context: the manager of the current generation
// mode. It starts in mode 0 (the empty manager) and asks the framework to remove the old manager before installing
// the new one, as two separate requests, so two managers are never installed at once. Dropping the switch removes
// the manager it installed last.

#include <functional>

#include "framework/context.h"
#include "game/server/generation_manager/terrain_generator.h"

namespace generation_manager {

// One row of the mode table: the requests that install and remove the mode's manager system.
struct GenerationModeEntry {
  framework::InstallSystem (*install_request)();
  framework::UninstallSystem (*removal_request)();
};
// The entry of a mode from 0 to 4 (any other value is misuse and stops the program).
const GenerationModeEntry& generation_mode_entry(GenerationMode mode);

// Where the switch sends its requests: the server context's queue, or a recorder in tests.
using ModeRequests = std::function<void(framework::EventBox)>;

void enter_generation_mode(const ModeRequests& requests, GenerationMode mode);
void leave_generation_mode(const ModeRequests& requests, GenerationMode mode);

class GenerationModeSwitch {
 public:
  static constexpr auto handlers() { return framework::handlers(&GenerationModeSwitch::on_set_mode); }

  explicit GenerationModeSwitch(framework::ContextHandle context);
  explicit GenerationModeSwitch(ModeRequests requests);
  GenerationModeSwitch(const GenerationModeSwitch&) = delete;
  GenerationModeSwitch& operator=(const GenerationModeSwitch&) = delete;
  ~GenerationModeSwitch();

  void on_set_mode(const SetGenerationMode& event);
  GenerationMode current_mode() const { return current_mode_; }

 private:
  ModeRequests requests_;
  GenerationMode current_mode_ = 0;
};

}  // namespace generation_manager
