#pragma once
// Labels name commands and command buffers in stop messages.

#include <cstddef>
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
  consteval Label(const char (&text)[N]) : text_(text, N - 1), present_(true) {}  // NOLINT: implicit by design

  constexpr bool has_value() const { return present_; }
  constexpr explicit operator bool() const { return present_; }
  constexpr std::string_view operator*() const { return text_; }
  constexpr std::string_view value_or(std::string_view fallback) const { return present_ ? text_ : fallback; }
  constexpr operator std::optional<std::string_view>() const {  // NOLINT: implicit, for messages and comparisons
    return present_ ? std::optional<std::string_view>(text_) : std::nullopt;
  }

  friend constexpr bool operator==(const Label& label, std::string_view text) {
    return label.present_ && label.text_ == text;
  }

 private:
  std::string_view text_;
  bool present_ = false;
};

}  // namespace kestrine
