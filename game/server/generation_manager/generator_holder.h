#pragma once
// Owns the server's current world source. It receives the world's generator once, stores it, and only then sets the
// generation mode, so the manager of the new mode finds its generator here when it is constructed.

#include "framework/context.h"
#include "game/server/generation_manager/mode_switch.h"
#include "game/server/generation_manager/terrain_generator.h"

namespace generation_manager {

class GeneratorHolder {
 public:
  // The switch is never borrowed: depending on it only makes sure it is installed first.
  using Dependencies = framework::Dependencies<framework::Shared<GenerationModeSwitch>>;
  static constexpr auto handlers() {
    return framework::handlers(&GeneratorHolder::on_initialize, &GeneratorHolder::on_set_generator);
  }

  explicit GeneratorHolder(framework::ContextHandle context) : context_(std::move(context)) {}

  // Takes the generator and raises, as one batch, SetTerrainGenerator with it and then SetGenerationMode.
  void on_initialize(const InitializeTerrainGenerator& event);
  // Takes the generator and stores it in place of the current one.
  void on_set_generator(const SetTerrainGenerator& event);

  const TerrainGenerator& generator() const { return generator_; }

 private:
  framework::ContextHandle context_;
  TerrainGenerator generator_;
};

}  // namespace generation_manager
