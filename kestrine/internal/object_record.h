#pragma once
// Internal to Kestrine: the record behind an Object handle, and helpers its stop messages share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/format.h"

namespace kestrine::internal {

class ReleaseChannel;

// Draws from the one process-wide id counter (contexts, command buffers and submissions share it).
std::uint64_t next_id();
// A tag unique to the calling thread (never 0): who holds a mapping.
std::uint64_t current_thread_tag();

// " 'label'" or nothing: how stop messages name objects and commands.
std::string quoted(std::optional<std::string_view> label);
// " (from command buffer 'label')" or nothing.
std::string from_buffer(std::optional<std::string_view> label);

// A label kept by an object or a mapping, as stop messages take it.
inline std::optional<std::string_view> label_of(const std::shared_ptr<const std::string>& label) {
  if (!label) return std::nullopt;
  return std::string_view(*label);
}

struct DerivedFormatRef {
  TypeId type;
  std::uint32_t slot;
};

// The immutable record behind an Object handle. Its destruction hands the slots back to the context.
struct ObjectRecord {
  std::shared_ptr<ReleaseChannel> release;
  std::vector<DerivedFormatRef> derived;
  std::uint64_t context_id = 0;
  TypeId format;
  std::shared_ptr<const std::string> label;
  ErasedValue descriptor;
  std::uint32_t slot = 0;
  ~ObjectRecord();
};

[[noreturn]] void missing_derived_format(std::string_view type_name, const ObjectRecord& object);

}  // namespace kestrine::internal
