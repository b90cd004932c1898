/*
 * Gives tests small codecs to run through the record layer, plus an in-memory database and
 * fixed-width keys to store under. Note and StrictNote share one table name and layout, so bytes
 * written through Note can be read through StrictNote, which yields a decode error on data that
 * was stored successfully. Flag covers the path where values have a fixed width.
 */
#pragma once
// Record types for the layer's own tests: a byte-string table, a one-byte table, and record types whose encoder or
// decoder refuses.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tarnlock/lib.h"
#include "velk/page_store/in_memory_backend.h"

namespace tarnlock::testing {

struct CodecError {
  std::string message;
};
// Found by argument-dependent lookup, so this and debug must stay in CodecError's namespace.
inline std::string display(const CodecError& e) { return e.message; }
inline std::string debug(const CodecError& e) { return "CodecError(" + velk::debug_string(e.message) + ")"; }

struct Note {
  static constexpr std::string_view table_name = "Note";
  static constexpr std::size_t key_width = 12;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = std::string;
  static std::vector<std::uint8_t> encode(const Value& v) { return {v.begin(), v.end()}; }
  static Value decode(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
};

struct Flag {
  static constexpr std::string_view table_name = "Flag";
  static constexpr std::size_t key_width = 16;
  static constexpr std::optional<std::size_t> value_width = 1;
  using Value = std::uint8_t;
  static std::array<std::uint8_t, 1> encode(Value v) { return {v}; }
  // Reads b[0] without a length test, relying on the caller to pass exactly value_width bytes,
  // here one.
  static Value decode(std::span<const std::uint8_t> b) { return b[0]; }
};

// Reads the "Note" table but refuses every value that does not start with '{'; writes refuse an empty value.
struct StrictNote {
  static constexpr std::string_view table_name = "Note";
  static constexpr std::size_t key_width = 12;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = std::string;
  static base::Result<std::vector<std::uint8_t>, CodecError> encode(const Value& v) {
    if (v.empty()) return base::Err(CodecError{"nothing to write"});
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }
  static base::Result<Value, CodecError> decode(std::span<const std::uint8_t> b) {
    // The empty test must come first, since b[0] on an empty span is undefined.
    if (b.empty() || b[0] != '{') return base::Err(CodecError{"expected a map"});
    return Value(b.begin(), b.end());
  }
};

inline std::shared_ptr<velk::Database> new_database() {
  auto opened = velk::Database::open(std::make_unique<velk::InMemoryBackend>());
  BR_ASSERT(opened.has_value(), "test store did not open");
  return std::move(opened).value();
}

// Twelve bytes match Note's key_width. Only the last byte varies, so in bytewise order key12(1)
// sorts before key12(2).
inline std::array<std::uint8_t, 12> key12(std::uint8_t last) {
  std::array<std::uint8_t, 12> k{};
  k[11] = last;
  return k;
}
inline std::array<std::uint8_t, 16> key16(std::uint8_t last) {
  std::array<std::uint8_t, 16> k{};
  k[15] = last;
  return k;
}

}  // namespace tarnlock::testing
