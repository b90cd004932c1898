/*
 * Draws bytes from a source through a buffer and turns them into numbers, entities and text within
 * a fixed budget. Small reads are served from the buffer by get() in the header; the others pass
 * through read_exact, which applies the budget, to fill_exact, which talks to the source.
 * consumed_ grows when bytes are handed out, not when they are buffered, and also by what charge()
 * adds, and it stays at or below the limit.
 */
#include "game/network/codec/payload_decoder.h"

#include <cmath>

#include <fmt/format.h>

namespace network::codec {

base::Result<std::size_t, IoError> SpanSource::read(std::uint8_t* dst, std::size_t cap) {
  const std::size_t n = std::min(cap, bytes_.size());
  // Skips memcpy for an empty span, whose data pointer may be null. The returned 0 then signals
  // the end of the data.
  if (n > 0) std::memcpy(dst, bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

PayloadDecoder::PayloadDecoder(ByteSource& source, PayloadLimits limits)
    : source_(source), limits_(limits) {}

void PayloadDecoder::fail(std::string text) { fail(invalid_data(std::move(text))); }

void PayloadDecoder::fail(IoError error) {
  if (error_) return;
  error_ = std::move(error);
  // With an empty window get() cannot take its fast path and falls to read_exact, which refuses
  // once an error is set.
  pos_ = end_ = 0;  // nothing more is handed out
}

void PayloadDecoder::fail_budget(std::uint64_t wanted) {
  fail(fmt::format("payload exceeds the decoded size limit of {} bytes (its bytes and the memory its decoded "
                   "structure takes): {} bytes read and {} bytes of structure, {} more wanted",
                   limits_.max_payload_bytes, consumed_ - charged_, charged_, wanted));
}

bool PayloadDecoder::read_exact(std::uint8_t* dst, std::size_t k) {
  if (failed()) return false;
  const std::uint64_t allowed = limits_.max_payload_bytes - consumed_;
  // With a limit of 10, 8 consumed and 4 wanted, allowed is 2. If the source delivers those 2, the
  // error reports 2 more wanted; if it ends earlier, fill_exact reports a short payload instead.
  if (k > allowed) {
    // Take what the budget still allows first: when the data ends before that, the payload was short, not large.
    if (allowed > 0 && !fill_exact(dst, static_cast<std::size_t>(allowed))) return false;
    fail_budget(k - allowed);
    return false;
  }
  return fill_exact(dst, k);
}

bool PayloadDecoder::charge(std::size_t bytes) {
  if (failed()) return false;
  // Compares with what is left instead of adding, since consumed_ + bytes could overflow.
  if (bytes > limits_.max_payload_bytes - consumed_) {
    fail_budget(bytes);
    return false;
  }
  consumed_ += bytes;
  charged_ += bytes;
  return true;
}

// Buffered bytes go out first, so a direct read never overtakes them. For 40000 bytes with 100
// buffered, 100 are copied and the other 39900 are read directly; if the source returns 32768 of
// them, the last 7132 come through a refilled buffer.
bool PayloadDecoder::fill_exact(std::uint8_t* dst, std::size_t k) {
  while (k > 0) {
    if (pos_ < end_) {
      const std::size_t n = std::min(k, end_ - pos_);
      std::memcpy(dst, buffer_.get() + pos_, n);
      pos_ += n;
      consumed_ += n;
      dst += n;
      k -= n;
      continue;
    }
    // Large reads go straight into the destination; small ones refill the buffer.
    const bool direct = k >= kBufferSize;
    if (!direct && !buffer_) buffer_.reset(new std::uint8_t[kBufferSize]);
    auto got = direct ? source_.read(dst, k) : source_.read(buffer_.get(), kBufferSize);
    if (!got) {
      fail(std::move(got).error());
      return false;
    }
    // Bytes are still wanted here, so even a clean end of the data is a failure.
    if (*got == 0) {
      fail("io error: failed to fill whole buffer");
      return false;
    }
    if (direct) {
      consumed_ += *got;
      dst += *got;
      k -= *got;
    } else {
      pos_ = 0;
      end_ = *got;
    }
  }
  return true;
}

float PayloadDecoder::f32() { return std::bit_cast<float>(u32()); }

float PayloadDecoder::finite_f32() {
  const float v = f32();
  if (!std::isfinite(v)) {
    fail(fmt::format("invalid value: floating point `{}`, expected a finite number", v));
    return 0.0f;
  }
  return v;
}

std::optional<std::uint32_t> PayloadDecoder::variant(std::uint32_t variants) {
  const std::uint32_t index = u32();
  // A failed read yields 0, which would otherwise pass for variant 0.
  if (failed()) return std::nullopt;
  if (index >= variants) {
    fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variants));
    return std::nullopt;
  }
  return index;
}

Entity PayloadDecoder::entity() {
  const std::uint64_t bits = u64();
  if (failed()) return {};
  const Entity e = Entity::from_bits(bits);
  if (e.generation == 0) {
    fail(fmt::format("invalid value: integer `{}`, expected an entity with a non-zero generation", bits));
    return {};
  }
  // The limit is exclusive: a limit of 1000 accepts indices 0 to 999.
  if (e.index >= limits_.entity_index_limit) {
    fail(fmt::format("invalid value: entity index {}, expected an index below {}", e.index,
                     limits_.entity_index_limit));
    return {};
  }
  return e;
}

std::string PayloadDecoder::text() {
  std::string s;
  byte_string(s);
  if (failed()) return {};
  // Validates UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes use the full 0x80 to 0xBF. After 0xE0 a second
    // byte below 0xA0 would be overlong, and after 0xED one above 0x9F would be a surrogate. Lead
    // bytes that match no branch keep len at 0 and are refused.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t j = 1; ok && j < len; ++j) {
      const unsigned char cc = p[i + j];
      ok = j == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
    }
    if (!ok) {
      fail(fmt::format("string is not valid utf8: invalid utf-8 sequence from index {}", i));
      return {};
    }
    i += len;
  }
  return s;
}

std::size_t PayloadDecoder::reserve_count(std::uint64_t c, std::size_t cap, std::size_t min_wire_size) const {
  const std::uint64_t left = limits_.max_payload_bytes - consumed_;
  // For 1000000 announced elements, a cap of 16384, 1600 bytes left and 16 bytes each, fits is 100
  // and so is the result. A minimum size of 0 skips the division and leaves the other two bounds.
  const std::uint64_t fits = min_wire_size == 0 ? c : left / min_wire_size;
  return static_cast<std::size_t>(std::min({c, static_cast<std::uint64_t>(cap), fits}));
}

}  // namespace network::codec
