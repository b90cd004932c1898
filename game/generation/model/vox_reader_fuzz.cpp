// .vox files come from players: whatever the bytes, reading must give a model or an error, never a stop, a hang or
// memory far beyond the file's size, and a model must sample without reading out of bounds.

#include <cstddef>
#include <cstdint>

#include "game/generation/model/model_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  generation::map::fuzz_model(generation::map::ModelFormat::magicavoxel, {data, size});
  return 0;
}
