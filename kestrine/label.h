#pragma once
// Labels name commands and command buffers in stop messages.

#include <optional>
#include <string_view>

namespace kestrine {

// Command and command-buffer labels are static text.
using Label = std::optional<std::string_view>;

}  // namespace kestrine
