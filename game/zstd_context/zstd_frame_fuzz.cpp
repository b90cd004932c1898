// Arbitrary bytes as a frame: decoding is bounded and either yields at most the bound or a refusal, and the context
// decodes the next frame afterwards.
//
// zstd is a prebuilt library whose branches the fuzzer cannot see, so raw bytes alone rarely get past the frame
// header. The target therefore also builds real frames from its input (the level and the data decide which block,
// literal and sequence kinds they hold) and damages some of their bytes: the decoder's inner paths are reached, and a
// frame left whole must decode to exactly its data.
//
// Input: byte 0 picks the bound; byte 1 is the mode: bit 7 clear, the rest of the input from byte 2 is the frame;
// bit 7 set, bits 0-4 pick the level, bits 5-6 the number of damaged bytes, byte 2 how many times the data is
// repeated, byte 3 where the damage goes, and the data follows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "game/zstd_context/zstd_context.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check_bounded(std::span<const std::uint8_t> frame, std::size_t bound, const Bytes* whole) {
  // Buffers live across runs: fresh pages for every run would cost more than the decoding.
  static Bytes out;
  static Bytes fixed(std::size_t{255} * 4'400);
  out.assign({1, 2, 3});
  auto context = zstd_context::decompression_context();
  auto result = zstd_context::decompress_frame(context, frame, bound, out);
  if (result ? out.size() > bound + 3 : out.size() != 3) __builtin_trap();
  if (whole != nullptr) {
    // An undamaged frame decodes to its data exactly, or is refused as too large for the bound.
    const bool fits = whole->size() <= bound;
    if (result.has_value() != fits) __builtin_trap();
    if (fits && !std::equal(out.begin() + 3, out.end(), whole->begin(), whole->end())) __builtin_trap();
    if (!fits && result.error().kind != zstd_context::DecompressError::Kind::too_large) __builtin_trap();
  }

  auto into = zstd_context::decompress_frame_into(context, frame, std::span(fixed).first(bound));
  if (into && *into > bound) __builtin_trap();
  if (whole != nullptr && into.has_value() != result.has_value()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Both small and cell-sized bounds are reached.
  const std::size_t bound = std::size_t{data[0]} * 4'400;
  const std::uint8_t mode = data[1];
  if ((mode & 0x80) == 0) {
    check_bounded(std::span(data + 2, size - 2), bound, nullptr);
    return 0;
  }
  if (size < 4) return 0;
  // -7 (fastest) to 12; the slowest levels would take most of the run's time for paths that lower ones reach too.
  const std::int32_t level = static_cast<std::int32_t>((mode & 0x1F) % 20) - 7;
  const unsigned damaged = (mode >> 5) & 3;
  const unsigned repeats = 1 + (data[2] & 0x0F);
  std::uint32_t spot = data[3];
  const std::span<const std::uint8_t> piece(data + 4, size - 4);

  Bytes plain;
  plain.reserve(piece.size() * repeats);
  for (unsigned r = 0; r < repeats; ++r) {
    // Each copy differs a little, so long matches and fresh literals alternate.
    plain.insert(plain.end(), piece.begin(), piece.end());
    if (!plain.empty()) plain[(r * 7919u) % plain.size()] ^= static_cast<std::uint8_t>(r);
  }
  Bytes frame = zstd_context::compress_frame(plain, level);
  for (unsigned k = 0; k < damaged && !frame.empty(); ++k) {
    spot = spot * 1'103'515'245u + 12'345u;
    frame[(spot >> 8) % frame.size()] ^= static_cast<std::uint8_t>(1u << (spot & 7));
  }
  check_bounded(frame, bound, damaged == 0 ? &plain : nullptr);

  // The lent context is whole again: a good frame still decodes.
  const Bytes good = zstd_context::compress_frame(piece.subspan(0, std::min<std::size_t>(piece.size(), 64)), 1);
  auto again = zstd_context::decompress_frame(good, 64);
  if (!again) __builtin_trap();
  return 0;
}
