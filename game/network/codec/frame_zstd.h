#pragma once
// The zstd side of one message frame: a sink that compresses a payload into the write buffer as one magicless
// frame, and a source that decompresses a frame's bytes straight out of the receive buffer. Both borrow this
// thread's contexts for the one message.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"
#include "game/zstd_context/zstd_context.h"

namespace network::codec {

class FrameCompressor final : public ByteSink {
 public:
  explicit FrameCompressor(std::vector<std::uint8_t>& out);

  void write(std::span<const std::uint8_t> bytes) override { writer_.write(bytes); }
  void finish() { writer_.finish(); }

 private:
  zstd_context::CompressionContext context_;
  zstd_context::FrameWriter writer_;
};

// Reads the payload out of the n bytes of a frame. Frames that follow one another inside those bytes are read as
// one stream; the program writes one, but a peer may split a payload.
class FrameDecompressor final : public ByteSource {
 public:
  explicit FrameDecompressor(std::span<const std::uint8_t> frame);

  base::Result<std::size_t, IoError> read(std::uint8_t* dst, std::size_t cap) override;

 private:
  zstd_context::DecompressionContext context_;
  std::span<const std::uint8_t> frame_;
  std::size_t taken_ = 0;
  bool frame_open_ = false;  // inside a frame whose end has not been seen
  bool any_frame_ = false;
  std::optional<IoError> deferred_;  // a failure behind bytes already handed out
};

}  // namespace network::codec
