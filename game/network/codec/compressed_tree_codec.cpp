/*
 * Writes a compressed brick tree cell by cell and reads it back under the decoder's limits.
 * Decoding fills a local inner value and hands it to the tree only at the end, so a failure
 * partway leaves an empty tree and not a half-filled one.
 */
#include "game/network/codec/compressed_tree_codec.h"

#include <fmt/format.h>

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::codec {

namespace vc = voxel::compression_as;

void encode(PayloadEncoder& e, const CompressedBrickTree& tree) {
  const auto& inner = tree.inner();
  // With 64 Unspecified cells the tree takes 8 + 64 * 4 + 8 + 12 = 284 bytes, which is
  // kTreeMinWireSize.
  e.count(inner.contents.size());
  for (const auto& cell : inner.contents) {
    // The tag is the variant's index, so reordering the alternatives would change the wire form.
    e.variant(static_cast<std::uint32_t>(cell.index()));
    if (const auto* h = std::get_if<vc::Homogenous>(&cell)) {
      e.u32(h->value);
    } else if (const auto* s = std::get_if<vc::Sparse>(&cell)) {
      e.byte_string(s->bytes());
      e.u32(s->nodes);
    }
  }
  e.u64(inner.mask);
  e.u32(inner.extents.x);
  e.u32(inner.extents.y);
  e.u32(inner.extents.z);
}

void decode(PayloadDecoder& d, CompressedBrickTree& tree) {
  // The shared inner value and, per sparse cell, its shared buffer's bookkeeping.
  if (!d.charge(sizeof(vc::CompressedBrickTreeInner) + 16)) return;
  vc::CompressedBrickTreeInner inner;
  const std::uint64_t c = d.count();
  // Exactly 64 cells are read; a larger count is not refused and its surplus cells are never read.
  d.for_each_counted(64, [&](std::uint64_t i) {
    // Catches a count below 64: with a count of 10, cells 0 to 9 are read and i = 10 fails.
    if (i == c) {
      d.fail(fmt::format("invalid length {}, expected A sequence of compression brick elements.", c));
      return;
    }
    auto& cell = inner.contents[i];
    // Without a valid tag the cell falls back to Unspecified.
    switch (d.variant(3).value_or(0)) {
      case 0:
        cell = vc::Unspecified{};
        break;
      case 1:
        cell = vc::Homogenous{d.u32()};
        break;
      case 2: {
        std::vector<std::uint8_t> buffer;
        d.charge(sizeof(buffer) + 32);
        d.byte_string(buffer);
        const std::uint32_t nodes = d.u32();
        cell = vc::Sparse{vc::make_shared_bytes(std::move(buffer)), nodes};
        break;
      }
    }
  });
  inner.mask = d.u64();
  inner.extents.x = d.u32();
  inner.extents.y = d.u32();
  inner.extents.z = d.u32();
  // The reads above run without checks of their own; this one test covers them.
  tree = d.failed() ? CompressedBrickTree() : CompressedBrickTree(std::move(inner));
}

}  // namespace network::codec
