#pragma once
// Wire form of a compressed brick tree: u64 count (64), the 64 cells (u32 tag; Unspecified nothing, Homogenous a
// u32 voxel word, Sparse a byte string and a u32 node count), the u64 mask and three u32 extents.

#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace network::codec {
using voxel::compression_as::CompressedBrickTree;

class PayloadEncoder;
class PayloadDecoder;

// Smallest tree on the wire: 64 Unspecified cells.
inline constexpr std::size_t kTreeMinWireSize = 284;

void encode(PayloadEncoder& e, const CompressedBrickTree& tree);
void decode(PayloadDecoder& d, CompressedBrickTree& tree);
}  // namespace network::codec
