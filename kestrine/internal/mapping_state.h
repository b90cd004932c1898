#pragma once
// Internal to Kestrine: what a Mapping and its map command share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrine/context.h"

namespace kestrine::internal {

inline constexpr std::uint64_t mapping_submitted = std::uint64_t{1} << 32;
inline constexpr std::uint64_t mapping_complete = std::uint64_t{1} << 33;

struct MappingState {
  std::atomic<std::uint32_t> refs{2};
  std::shared_ptr<const std::string> label;
  std::uint64_t context_id = 0;
  // Low 32 bits: the map node's key; mapping_submitted once the key is valid; mapping_complete once command_context
  // has been filled (published with release ordering).
  std::atomic<std::uint64_t> flags{0};
  // The thread taken to hold the mapping until it is dropped: the one that recorded it until the mapping first
  // moves, then the last to wait on it; 0 while nobody is known to.
  std::atomic<std::uint64_t> holder{0};
  // Last, so that it is released first: its release retires the map node while the fields above still exist.
  std::optional<CommandContext> command_context;
};

}  // namespace kestrine::internal
