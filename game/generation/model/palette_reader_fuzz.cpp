// .gvox files come from players: cell headers, payload offsets and palette indices are all checked when the file is
// read, so sampling any position of a model that was accepted must stay inside its data.

#include <cstddef>
#include <cstdint>

#include "game/generation/model/model_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  generation::map::fuzz_model(generation::map::ModelFormat::gvox_palette, {data, size});
  return 0;
}
