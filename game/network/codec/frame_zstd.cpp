#include "game/network/codec/frame_zstd.h"

#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/fatal.h"

namespace network::codec {
namespace {

IoError zstd_error(std::size_t code) { return invalid_data(std::string("io error: ") + ZSTD_getErrorName(code)); }
IoError incomplete_frame() { return invalid_data("io error: incomplete frame"); }

}  // namespace

FrameCompressor::FrameCompressor(std::vector<std::uint8_t>& out)
    : context_(zstd_context::compression_context(0)), writer_(context_, out) {}

FrameDecompressor::FrameDecompressor(std::span<const std::uint8_t> frame)
    : context_(zstd_context::decompression_context()), frame_(frame) {
  // The thread's context may last have decoded a cell straight into a fixed destination; a payload is read in
  // pieces into changing buffers, which that mode refuses.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context_.raw(), ZSTD_d_stableOutBuffer, 0))) {
    base::fatal("Could not reset decompression context.");
  }
}

base::Result<std::size_t, IoError> FrameDecompressor::read(std::uint8_t* dst, std::size_t cap) {
  if (deferred_) return base::Err(*deferred_);
  ZSTD_outBuffer out{dst, cap, 0};
  ZSTD_inBuffer in{frame_.data(), frame_.size(), taken_};
  while (out.pos == 0) {
    if (!frame_open_) {
      // Between frames: the data ends cleanly here, or another frame of the same payload begins.
      if (in.pos == in.size) {
        if (any_frame_) return std::size_t{0};
        return base::Err(incomplete_frame());
      }
      if (any_frame_ && ZSTD_isError(ZSTD_DCtx_reset(context_.raw(), ZSTD_reset_session_only))) {
        base::fatal("Could not reset decompression context.");
      }
      frame_open_ = true;
      any_frame_ = true;
    }
    const std::size_t r = ZSTD_decompressStream(context_.raw(), &out, &in);
    taken_ = in.pos;
    if (ZSTD_isError(r)) {
      if (out.pos == 0) return base::Err(zstd_error(r));
      deferred_ = zstd_error(r);
      break;
    }
    if (r == 0) {
      frame_open_ = false;
    } else if (in.pos == in.size && out.pos < out.size) {
      // The decompressor wants more than the frame's bytes hold.
      if (out.pos == 0) return base::Err(incomplete_frame());
      deferred_ = incomplete_frame();
      break;
    }
  }
  return out.pos;
}

}  // namespace network::codec
