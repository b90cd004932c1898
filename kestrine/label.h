#pragma once
// Labels name commands and command buffers in stop messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrine {

// A command's or command buffer's label: static text or none. Only text that lives as long as the program can be a
// label (a string literal or a static array: the constructor runs at compile time), since commands keep their
// labels without copying them, long after the code that recorded them has returned.
class Label {
 public:
  constexpr Label() = default;
  constexpr Label(std::nullopt_t) {}  // NOLINT: implicit, like an empty optional
  template <std::size_t N>
  consteval Label(const char (&text)[N]) : text_(text), size_(N - 1), present_(1) {  // NOLINT: implicit by design
    static_assert(N - 1 <= UINT32_MAX);
  }

  constexpr bool has_value() const { return present_ != 0; }
  constexpr explicit operator bool() const { return present_ != 0; }
  constexpr std::string_view operator*() const { return text(); }
  constexpr std::string_view value_or(std::string_view fallback) const { return present_ != 0 ? text() : fallback; }
  constexpr operator std::optional<std::string_view>() const {  // NOLINT: implicit, for messages and comparisons
    return present_ != 0 ? std::optional<std::string_view>(text()) : std::nullopt;
  }

  friend constexpr bool operator==(const Label& label, std::string_view text) {
    return label.present_ != 0 && label.text() == text;
  }

 private:
  constexpr std::string_view text() const { return std::string_view(text_, size_); }
  // Kept small: every recorded command, graph node and running command carries one or two.
  const char* text_ = "";
  std::uint32_t size_ = 0;
  // A word, not a bool: with no padding, a copy moves the label's two words as they are. Around a bool, the copy
  // left the padding alone and read overlapping words back from stores the processor could not forward to it.
  std::uint32_t present_ = 0;
};

}  // namespace kestrine
