#pragma once
// Reads a payload written by PayloadEncoder out of a byte source (normally the decompressor of one frame). Errors
// are sticky: the first failure is kept, later reads yield zeros and read nothing, and callers check failed() where
// an allocation depends on what was read. Every loop over a count read from the payload goes through
// for_each_counted, which stops at the first failure: a count of 2^64 - 1 over zeros would otherwise spin. Every byte the payload draws is counted against a budget, so a
// small frame that inflates without end, or a length announced far beyond the data, costs bounded memory and work.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "game/network/codec/entity.h"
#include "game/network/codec/error.h"

namespace network::codec {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to cap (> 0) bytes into dst: the number read (> 0), 0 at the clean end of the data, or an error.
  virtual base::Result<std::size_t, IoError> read(std::uint8_t* dst, std::size_t cap) = 0;
};

// The payload bytes themselves (tests and tools).
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  base::Result<std::size_t, IoError> read(std::uint8_t* dst, std::size_t cap) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

struct PayloadLimits {
  std::uint64_t max_payload_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t entity_index_limit = std::numeric_limits<std::uint32_t>::max();
};

// The most that a list reserves in advance: 1 MiB of stored elements, and never more elements than the rest of
// the payload budget could still deliver.
inline constexpr std::size_t kReserveBytes = 1u << 20;

class PayloadDecoder {
 public:
  static constexpr std::size_t kBufferSize = 32768;

  explicit PayloadDecoder(ByteSource& source, PayloadLimits limits = {});
  PayloadDecoder(const PayloadDecoder&) = delete;
  PayloadDecoder& operator=(const PayloadDecoder&) = delete;

  bool failed() const { return error_.has_value(); }
  const IoError& error() const { return *error_; }
  // Records the first failure only.
  void fail(std::string text);
  void fail(IoError error);

  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint16_t u16() { return get<std::uint16_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  std::int32_t i32() { return get<std::int32_t>(); }
  float f32();
  // A float that must be finite (rotations and velocities from a peer).
  float finite_f32();
  std::uint64_t count() { return u64(); }
  // The variant index of an enumeration with `variants` variants; fails with the invalid-value text otherwise.
  std::optional<std::uint32_t> variant(std::uint32_t variants);
  // An entity handle: generation 0 and indices at or past the limit are refused.
  Entity entity();

  // Reads a u64 length and that many bytes into `out` (a byte container with resize()), growing it only as the
  // bytes arrive.
  template <class Bytes>
  void byte_string(Bytes& out);
  std::string text();

  // Runs `body` once per element of a counted sequence, body(i) or body(), for i from 0 while i < count and nothing
  // has failed (a read, a charge or the body's own fail()). True when all `count` ran without a failure.
  template <class Body>
  bool for_each_counted(std::uint64_t count, Body&& body) {
    for (std::uint64_t i = 0; i < count && !failed(); ++i) {
      if constexpr (std::invocable<Body&, std::uint64_t>) {
        body(i);
      } else {
        body();
      }
    }
    return !failed();
  }

  // Counts `bytes` of decoded structure (an element's in-memory size beyond its wire bytes) against the budget as if
  // they had been read: a message that is small on the wire but large in memory is bounded too.
  bool charge(std::size_t bytes);

  // Exactly k bytes, or a failure ("io error: failed to fill whole buffer" when the data ends first).
  bool read_exact(std::uint8_t* dst, std::size_t k);

  // How many of c announced elements to reserve: at most `cap` (the 1 MiB rule for the element's stored size), and
  // at most what the remaining budget could hold at `min_wire_size` bytes per element.
  std::size_t reserve_count(std::uint64_t c, std::size_t cap, std::size_t min_wire_size) const;

  std::uint64_t consumed() const { return consumed_; }
  const PayloadLimits& limits() const { return limits_; }

 private:
  template <class T>
  T get() {
    T v{};
    if (end_ - pos_ >= sizeof(T) && consumed_ + sizeof(T) <= limits_.max_payload_bytes) {
      std::memcpy(&v, buffer_.get() + pos_, sizeof(T));
      pos_ += sizeof(T);
      consumed_ += sizeof(T);
      return v;
    }
    if (!read_exact(reinterpret_cast<std::uint8_t*>(&v), sizeof(T))) return T{};
    return v;
  }
  bool fill_exact(std::uint8_t* dst, std::size_t k);
  // The refusal says what the budget counts, so a payload refused below its own size in bytes explains itself.
  void fail_budget(std::uint64_t wanted);

  ByteSource& source_;
  PayloadLimits limits_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;  // bytes read and structure charged
  std::uint64_t charged_ = 0;   // of which structure charged
  std::optional<IoError> error_;
};

template <class Bytes>
void PayloadDecoder::byte_string(Bytes& out) {
  const std::uint64_t m = count();
  out.resize(0);
  if (failed()) return;
  // Grow by what has arrived, never by what was announced: a length of 2^64 - 1 costs one piece, not the length.
  constexpr std::size_t kPiece = 1u << 16;
  std::uint64_t done = 0;
  while (done < m) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(m - done, std::max<std::uint64_t>(kPiece, done)));
    out.resize(static_cast<std::size_t>(done) + step);
    if (!read_exact(reinterpret_cast<std::uint8_t*>(out.data()) + done, step)) {
      out.resize(0);
      return;
    }
    done += step;
  }
}

}  // namespace network::codec
