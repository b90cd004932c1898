/*
 * Moves a generator out of a one-shot event slot, sends it on in a second event ahead of its mode,
 * and stores it when that second event arrives.
 */
#include "game/server/generation_manager/generator_holder.h"

namespace generation_manager {

void GeneratorHolder::on_initialize(const InitializeTerrainGenerator& event) {
  TerrainGenerator generator = event.slot.take(kGeneratorTaken);
  // Read before the generator is moved into the batch.
  const GenerationMode mode = generator.mode();
  context_.raise(framework::EventBatch(SetTerrainGenerator{GeneratorSlot(std::move(generator))},
                                       SetGenerationMode{mode}));
}

void GeneratorHolder::on_set_generator(const SetTerrainGenerator& event) {
  TerrainGenerator generator = event.slot.take(kGeneratorTaken);
  generator_ = TerrainGenerator();  // the old source goes first
  generator_ = std::move(generator);
}

}  // namespace generation_manager
