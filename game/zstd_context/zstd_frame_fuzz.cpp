// Arbitrary bytes as a frame: decoding is bounded and either yields at most the bound or a refusal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "game/zstd_context/zstd_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the bound, so both small and cell-sized bounds are reached.
  const std::size_t bound = std::size_t{data[0]} * 4'400;
  std::vector<std::uint8_t> out{1, 2, 3};
  auto context = zstd_context::decompression_context();
  auto result = zstd_context::decompress_frame(context, std::span(data + 1, size - 1), bound, out);
  if (result ? out.size() > bound + 3 : out.size() != 3) __builtin_trap();
  return 0;
}
