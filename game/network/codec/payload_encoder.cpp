#include "game/network/codec/payload_encoder.h"

namespace network::codec {

void PayloadEncoder::raw(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (used_ + bytes.size() <= kStagingSize) {
    std::memcpy(staging_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  // Large strings (sparse cell buffers) go to the sink without a detour through the staging area.
  flush();
  sink_.write(bytes);
}

void PayloadEncoder::flush() {
  if (used_ == 0) return;
  sink_.write({staging_, used_});
  used_ = 0;
}

}  // namespace network::codec
