#pragma once
// The MessagePack form in which the world store keeps compressed chunks and regions. The writer always produces
// maps keyed by field name, integers in their shortest unsigned form and `Sparse` buffers as byte strings; the
// reader also takes the array and byte-string forms of every structure and field indices as keys, skips unknown
// keys (iteratively, to a nesting depth of 1,023) and words every refusal in fixed texts that stored data and tools
// already rely on.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace voxel::compression_as {

// The decoder's message, for example "missing field `mask`".
struct MessagePackError {
  std::string message;
  friend bool operator==(const MessagePackError&, const MessagePackError&) = default;
};
inline const std::string& display(const MessagePackError& error) { return error.message; }

std::vector<std::uint8_t> serialize(const CompressedBrickTree& tree);
// Appends one entry: a map of one entry from the variant's name to a map of its fields.
void serialize(const CompressedAsVolume& volume, std::vector<std::uint8_t>& out);

// Reads one value from the start of `bytes` (bytes after it are not examined). The result owns its own copies of
// the `Sparse` buffers. The streams inside are not checked here: decompression checks them.
base::Result<CompressedBrickTree, MessagePackError> deserialize(std::span<const std::uint8_t> bytes);

}  // namespace voxel::compression_as
