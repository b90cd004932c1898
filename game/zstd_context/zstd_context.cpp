#include "game/zstd_context/zstd_context.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/fatal.h"

namespace zstd_context {
namespace {

struct CompressionSlot {
  ZSTD_CCtx* cctx = nullptr;
  std::unique_ptr<std::uint8_t[]> staging;
  bool lent = false;
  ~CompressionSlot() { ZSTD_freeCCtx(cctx); }
};

struct DecompressionSlot {
  ZSTD_DCtx* dctx = nullptr;
  bool lent = false;
  ~DecompressionSlot() { ZSTD_freeDCtx(dctx); }
};

thread_local CompressionSlot compression_slot;
thread_local DecompressionSlot decompression_slot;

bool set(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
}

ZSTD_CCtx* create_compression_context() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) base::fatal("Could not create compression context.");
  bool ok = set(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless) && set(cctx, ZSTD_c_checksumFlag, 0) &&
            set(cctx, ZSTD_c_contentSizeFlag, 0) && set(cctx, ZSTD_c_dictIDFlag, 0);
  if (!ok) base::fatal("Could not create compression context.");
  return cctx;
}

ZSTD_DCtx* create_decompression_context() {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) base::fatal("Could not create decompression context.");
  bool ok = !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless)) &&
            !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_max));
  if (!ok) base::fatal("Could not create decompression context.");
  return dctx;
}

void reset_decompression(ZSTD_DCtx* dctx) {
  if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only))) {
    base::fatal("Could not reset decompression context.");
  }
}

// Only between frames (the context is reset first): zstd accepts parameters only then.
void set_stable_output(ZSTD_DCtx* dctx, bool stable) {
  reset_decompression(dctx);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, stable ? 1 : 0))) {
    base::fatal("Could not reset decompression context.");
  }
}

[[noreturn]] void compressor_failed(std::size_t code) {
  base::fatal(fmt::format("Could not compress: {}", ZSTD_getErrorName(code)));
}

// The frame of no input as zstd writes it when told at once that there is none. Its bytes are the same at every
// level and window (the window shrinks to the least for an empty input), so one copy serves every context.
const std::vector<std::uint8_t>& empty_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    ZSTD_CCtx* cctx = create_compression_context();
    std::vector<std::uint8_t> out(ZSTD_compressBound(0));
    const std::size_t written = ZSTD_compress2(cctx, out.data(), out.size(), nullptr, 0);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(written)) compressor_failed(written);
    out.resize(written);
    return out;
  }();
  return frame;
}

}  // namespace

CompressionContext compression_context(std::int32_t level) {
  CompressionSlot& slot = compression_slot;
  BR_ASSERT(!slot.lent, "Compression context was already lent on this thread.");
  if (slot.cctx == nullptr) {
    slot.cctx = create_compression_context();
    slot.staging = std::make_unique<std::uint8_t[]>(staging_bytes);
  }
  if (ZSTD_isError(ZSTD_CCtx_reset(slot.cctx, ZSTD_reset_session_only))) {
    base::fatal("Could not reset compression context.");
  }
  // Levels whose window would exceed what the decompression side accepts are capped to it; 0 keeps the level's own.
  int window_log = 0;
  if (ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog > static_cast<unsigned>(window_log_max)) {
    window_log = window_log_max;
  }
  if (!set(slot.cctx, ZSTD_c_compressionLevel, level) || !set(slot.cctx, ZSTD_c_windowLog, window_log)) {
    base::fatal("Could not set compression level.");
  }
  slot.lent = true;
  return CompressionContext(slot.cctx, slot.staging.get());
}

DecompressionContext decompression_context() {
  DecompressionSlot& slot = decompression_slot;
  BR_ASSERT(!slot.lent, "Decompression context was already lent on this thread.");
  if (slot.dctx == nullptr) slot.dctx = create_decompression_context();
  reset_decompression(slot.dctx);
  slot.lent = true;
  return DecompressionContext(slot.dctx);
}

CompressionContext::CompressionContext(CompressionContext&& other) noexcept
    : cctx_(other.cctx_), staging_(other.staging_) {
  other.cctx_ = nullptr;
}

CompressionContext::~CompressionContext() {
  if (cctx_ != nullptr) compression_slot.lent = false;
}

DecompressionContext::DecompressionContext(DecompressionContext&& other) noexcept : dctx_(other.dctx_) {
  other.dctx_ = nullptr;
}

DecompressionContext::~DecompressionContext() {
  if (dctx_ != nullptr) decompression_slot.lent = false;
}

FrameWriter::FrameWriter(CompressionContext& context, std::vector<std::uint8_t>& out)
    : context_(context), out_(out) {}

void FrameWriter::flush_staging(std::size_t filled) {
  out_.insert(out_.end(), context_.staging_, context_.staging_ + filled);
}

void FrameWriter::write(std::span<const std::uint8_t> bytes) {
  BR_ASSERT(!finished_, "Frame was written after it was finished.");
  if (bytes.empty()) return;
  started_ = true;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer staged{context_.staging_, staging_bytes, 0};
    std::size_t result = ZSTD_compressStream2(context_.cctx_, &staged, &in, ZSTD_e_continue);
    if (ZSTD_isError(result)) compressor_failed(result);
    flush_staging(staged.pos);
  }
}

void FrameWriter::finish() {
  BR_ASSERT(!finished_, "Frame was finished twice.");
  finished_ = true;
  if (!started_) {
    // The thread's context is left alone: were its first call the end, zstd would size this frame for an empty
    // input, judge the thread's workspace wasteful after enough of them (empty messages are common: flush markers,
    // acknowledgements), free it and build it anew for the next frame: megabytes allocated and cleared again, many
    // times a second on a busy server thread. The copy has the very bytes that call would write.
    out_.insert(out_.end(), empty_frame().begin(), empty_frame().end());
    return;
  }
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::size_t remaining = 0;
  do {
    ZSTD_outBuffer staged{context_.staging_, staging_bytes, 0};
    remaining = ZSTD_compressStream2(context_.cctx_, &staged, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) compressor_failed(remaining);
    flush_staging(staged.pos);
  } while (remaining != 0);
}

std::size_t frame_bound(std::size_t input_bytes) { return ZSTD_compressBound(input_bytes); }

void compress_frame(CompressionContext& context, std::span<const std::uint8_t> input,
                    std::vector<std::uint8_t>& out) {
  FrameWriter writer(context, out);
  writer.write(input);
  writer.finish();
}

std::vector<std::uint8_t> compress_frame(std::span<const std::uint8_t> input, std::int32_t level) {
  std::vector<std::uint8_t> out;
  CompressionContext context = compression_context(level);
  compress_frame(context, input, out);
  return out;
}

std::string display(const DecompressError& error) {
  switch (error.kind) {
    case DecompressError::Kind::corrupt:
      return fmt::format("Compressed data is invalid: {}",
                         ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(error.value)));
    case DecompressError::Kind::truncated:
      return "Compressed data ended inside its frame.";
    case DecompressError::Kind::too_large:
      return fmt::format("Decompressed data exceeds its bound of {} bytes.", error.value);
    case DecompressError::Kind::trailing_data:
      return "Compressed data continues after its frame.";
  }
  return "Compressed data is invalid.";
}

base::Result<void, DecompressError> decompress_frame(DecompressionContext& context,
                                                     std::span<const std::uint8_t> input,
                                                     std::size_t max_size, std::vector<std::uint8_t>& out) {
  ZSTD_DCtx* dctx = context.raw();
  set_stable_output(dctx, false);
  const std::size_t start = out.size();
  auto fail = [&](DecompressError::Kind kind, std::size_t value) -> base::Result<void, DecompressError> {
    out.resize(start);
    reset_decompression(dctx);
    return base::Err(DecompressError{kind, value});
  };

  // Output grows geometrically up to the bound, so a small frame never makes a large reservation.
  std::size_t room = std::min(max_size, std::max<std::size_t>(64 * 1024, input.size() * 8));
  out.resize(start + room);
  std::size_t written = start;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::uint8_t probe = 0;
  for (;;) {
    const bool at_bound = written - start == max_size;
    if (!at_bound && written == out.size()) {
      room = std::min(max_size, room * 2);
      out.resize(start + room);
    }
    // At the bound one more byte is asked for: any output there means the frame is larger than allowed.
    ZSTD_outBuffer output = at_bound ? ZSTD_outBuffer{&probe, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), written};
    const std::size_t consumed_before = in.pos;
    const std::size_t produced_before = output.pos;
    const std::size_t result = ZSTD_decompressStream(dctx, &output, &in);
    if (ZSTD_isError(result)) return fail(DecompressError::Kind::corrupt, ZSTD_getErrorCode(result));
    if (at_bound) {
      if (output.pos != 0) return fail(DecompressError::Kind::too_large, max_size);
    } else {
      written = output.pos;
    }
    if (result == 0) {
      if (in.pos != in.size) return fail(DecompressError::Kind::trailing_data, 0);
      out.resize(written);
      return {};
    }
    const bool output_full = output.pos == output.size;
    const bool stalled = in.pos == consumed_before && output.pos == produced_before;
    if (!output_full && (in.pos == in.size || stalled)) {
      return fail(DecompressError::Kind::truncated, 0);
    }
  }
}

namespace {

base::Result<std::size_t, DecompressError> decode_into_stable(ZSTD_DCtx* dctx, std::span<const std::uint8_t> input,
                                                              std::span<std::uint8_t> out) {
  auto fail = [&](DecompressError::Kind kind, std::size_t value) -> base::Result<std::size_t, DecompressError> {
    reset_decompression(dctx);
    return base::Err(DecompressError{kind, value});
  };
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t consumed_before = in.pos;
    const std::size_t produced_before = output.pos;
    const std::size_t result = ZSTD_decompressStream(dctx, &output, &in);
    if (ZSTD_isError(result)) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) {
        return fail(DecompressError::Kind::too_large, out.size());
      }
      return fail(DecompressError::Kind::corrupt, ZSTD_getErrorCode(result));
    }
    if (result == 0) {
      if (in.pos != in.size) return fail(DecompressError::Kind::trailing_data, 0);
      return output.pos;
    }
    const bool stalled = in.pos == consumed_before && output.pos == produced_before;
    if (in.pos == in.size || stalled) {
      // Out of input with the frame unfinished, or with no room left for what it still holds.
      return fail(output.pos == output.size ? DecompressError::Kind::too_large : DecompressError::Kind::truncated,
                  output.pos == output.size ? out.size() : 0);
    }
  }
}

}  // namespace

base::Result<std::size_t, DecompressError> decompress_frame_into(DecompressionContext& context,
                                                                 std::span<const std::uint8_t> input,
                                                                 std::span<std::uint8_t> out) {
  ZSTD_DCtx* dctx = context.raw();
  // The whole output is at hand, so zstd writes straight into it: no window buffer of its own and no copy out.
  set_stable_output(dctx, true);
  auto result = decode_into_stable(dctx, input, out);
  // The mode outlives resets; streaming readers of this context move their output window between calls.
  set_stable_output(dctx, false);
  return result;
}

base::Result<std::vector<std::uint8_t>, DecompressError> decompress_frame(std::span<const std::uint8_t> input,
                                                                          std::size_t max_size) {
  std::vector<std::uint8_t> out;
  DecompressionContext context = decompression_context();
  BR_TRY(decompress_frame(context, input, max_size, out));
  return out;
}

}  // namespace zstd_context
