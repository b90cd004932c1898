#pragma once
// Per-thread zstd contexts shared by message payloads and brick-tree cells.
//
// Every frame this engine writes is magicless (no magic number) and carries no checksum, content size or dictionary
// id. Each thread owns one compression and one decompression context, created on its first use, reset (keeping
// those settings) at the start of every use and lent to one use at a time. Compressed output goes through a
// 32 KiB staging buffer. Decompression is bounded: the window a frame may ask for is capped, decoded output may not
// exceed a caller's bound, and a frame must be complete and alone in its input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace zstd_context {

// Bytes of compressed output staged before they are moved to the caller's vector.
inline constexpr std::size_t staging_bytes = 32 * 1024;

// Largest window (as a power of two) that a frame may need: enough for every level up to 19, whatever the input
// size. Frames written at higher levels are capped to it, so every frame written here can be read back here.
inline constexpr int window_log_max = 23;

class CompressionContext;
class DecompressionContext;

// The calling thread's compression context, reset and set to `level` (zstd's own scale; 0 is its default level).
// Held until the returned value is dropped; asking again on the same thread meanwhile stops the program.
CompressionContext compression_context(std::int32_t level);

// The calling thread's decompression context, reset. Lent like the compression context.
DecompressionContext decompression_context();

class CompressionContext {
 public:
  CompressionContext(CompressionContext&& other) noexcept;
  CompressionContext& operator=(CompressionContext&&) = delete;
  CompressionContext(const CompressionContext&) = delete;
  ~CompressionContext();

  ZSTD_CCtx_s* raw() const { return cctx_; }

 private:
  friend CompressionContext compression_context(std::int32_t level);
  friend class FrameWriter;
  CompressionContext(ZSTD_CCtx_s* cctx, std::uint8_t* staging) : cctx_(cctx), staging_(staging) {}
  ZSTD_CCtx_s* cctx_;
  std::uint8_t* staging_;  // the thread's staging buffer of `staging_bytes`
};

class DecompressionContext {
 public:
  DecompressionContext(DecompressionContext&& other) noexcept;
  DecompressionContext& operator=(DecompressionContext&&) = delete;
  DecompressionContext(const DecompressionContext&) = delete;
  ~DecompressionContext();

  ZSTD_DCtx_s* raw() const { return dctx_; }

 private:
  friend DecompressionContext decompression_context();
  explicit DecompressionContext(ZSTD_DCtx_s* dctx) : dctx_(dctx) {}
  ZSTD_DCtx_s* dctx_;
};

// Streams one frame into `out` (appending). Bytes can be written in slices of any size; `finish` ends the frame. A
// compressor failure in memory is a bug or exhausted memory and stops the program.
class FrameWriter {
 public:
  FrameWriter(CompressionContext& context, std::vector<std::uint8_t>& out);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void write(std::span<const std::uint8_t> bytes);
  void finish();

 private:
  void flush_staging(std::size_t filled);
  CompressionContext& context_;
  std::vector<std::uint8_t>& out_;
  bool started_ = false;
  bool finished_ = false;
};

// The most bytes a frame of `input_bytes` can take, whatever they hold and however they are written in.
std::size_t frame_bound(std::size_t input_bytes);

// One whole frame of `input`, appended to `out`.
void compress_frame(CompressionContext& context, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> compress_frame(std::span<const std::uint8_t> input, std::int32_t level);

struct DecompressError {
  enum class Kind : std::uint8_t {
    corrupt,        // zstd refused the data; `value` is its error code
    truncated,      // the input ended before the frame did
    too_large,      // the frame decodes to more than the bound; `value` is the bound
    trailing_data,  // bytes follow the end of the frame
  };
  Kind kind;
  std::size_t value = 0;
  friend bool operator==(const DecompressError&, const DecompressError&) = default;
};
std::string display(const DecompressError& error);

// Decodes exactly one frame from `input`, appending at most `max_size` bytes to `out`. On failure `out` is restored
// to its former size and the context is reset, ready for the next frame.
base::Result<void, DecompressError> decompress_frame(DecompressionContext& context,
                                                     std::span<const std::uint8_t> input,
                                                     std::size_t max_size, std::vector<std::uint8_t>& out);
base::Result<std::vector<std::uint8_t>, DecompressError> decompress_frame(std::span<const std::uint8_t> input,
                                                                          std::size_t max_size);
// Decodes exactly one frame from `input` into `out`, which bounds it; returns the bytes written. On failure the
// context is reset and the contents of `out` are unspecified.
base::Result<std::size_t, DecompressError> decompress_frame_into(DecompressionContext& context,
                                                                 std::span<const std::uint8_t> input,
                                                                 std::span<std::uint8_t> out);

}  // namespace zstd_context
