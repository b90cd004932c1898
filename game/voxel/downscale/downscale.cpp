#include "game/voxel/downscale/downscale.h"

#include <bit>

namespace voxel::downscale {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;

constexpr unsigned source_of(unsigned c) { return ((c & 3) >> 1) + 2 * (((c >> 2) & 3) >> 1) + 4 * ((c >> 4) >> 1); }

// Cell t = i + 2j + 4k of the source cube that covers coarse cell c.
constexpr unsigned fine_cell(unsigned c, unsigned t) {
  const unsigned i = t & 1, j = (t >> 1) & 1, k = t >> 2;
  return (2 * (c & 1) + i) + 4 * (2 * ((c >> 2) & 1) + j) + 16 * (2 * ((c >> 4) & 1) + k);
}

struct FineCells {
  std::array<std::array<std::uint8_t, 8>, 64> cell{};
};
constexpr FineCells kFine = [] {
  FineCells f;
  for (unsigned c = 0; c < 64; ++c)
    for (unsigned t = 0; t < 8; ++t) f.cell[c][t] = static_cast<std::uint8_t>(fine_cell(c, t));
  return f;
}();

// Brick index of candidate t of octant o: the fine voxel (2ox + tx, 2oy + ty, 2oz + tz).
struct Candidates {
  std::array<std::array<std::uint8_t, 8>, 8> voxel{};
};
constexpr Candidates kCandidates = [] {
  Candidates c;
  for (unsigned o = 0; o < 8; ++o)
    for (unsigned t = 0; t < 8; ++t) {
      const unsigned x = 2 * (o & 1) + (t & 1), y = 2 * ((o >> 1) & 1) + ((t >> 1) & 1), z = 2 * (o >> 2) + (t >> 2);
      c.voxel[o][t] = static_cast<std::uint8_t>(x + 4 * y + 16 * z);
    }
  return c;
}();

// Regroups a brick mask so that byte o holds octant o's eight voxel bits, bit t of the byte being candidate t.
constexpr std::uint64_t delta_swap(std::uint64_t x, unsigned d, std::uint64_t mask) {
  const std::uint64_t t = ((x >> d) ^ x) & mask;
  return x ^ t ^ (t << d);
}
constexpr std::uint64_t octant_bytes(std::uint64_t mask) {
  mask = delta_swap(mask, 2, 0x0c0c0c0c0c0c0c0cull);
  mask = delta_swap(mask, 12, 0x0000f0f00000f0f0ull);
  return delta_swap(mask, 8, 0x0000ff000000ff00ull);
}

constexpr bool octant_bytes_match_candidates() {
  for (unsigned o = 0; o < 8; ++o)
    for (unsigned t = 0; t < 8; ++t) {
      if (octant_bytes(std::uint64_t{1} << kCandidates.voxel[o][t]) != std::uint64_t{1} << (8 * o + t)) return false;
    }
  return true;
}
static_assert(octant_bytes_match_candidates());

// Destination word w of octant o of fine cell (i, j, k) of a brick.
constexpr unsigned coarse_word_index(unsigned t, unsigned o) {
  const unsigned i = t & 1, j = (t >> 1) & 1, k = t >> 2;
  return (2 * i + (o & 1)) + 4 * (2 * j + ((o >> 1) & 1)) + 16 * (2 * k + (o >> 2));
}

BrickCursor cursor_of(const DestinationRef& d) { return {d.value, d.parent, d.child, d.level}; }

// The node for destination cell c: the existing child, or a new one holding the cell's old value everywhere.
BrickCursor child_node(BrickTree& tree, const BrickCursor& parent, unsigned c) {
  return tree.node(parent.index).has_child(c) ? tree.child_cursor(parent, c) : tree.split_cell(parent, c);
}

// Sets destination cell c to a uniform word, freeing the subtree that was there (`depth` as free_subtree wants it).
void settle(BrickTree& tree, std::uint32_t index, unsigned c, std::uint32_t word, unsigned depth) {
  BrickNode& node = tree.node(index);
  const bool had_child = node.has_child(c);
  const std::uint32_t old_child = BrickTree::child_index(node, index, c);
  node.entries[c] = word;
  if (had_child) {
    node.mask &= ~(std::uint64_t{1} << c);
    tree.free_subtree(old_child, depth);
  }
}

// When the eight references are uniform and equal, their word.
bool common_word(const SourceRefs& refs, std::uint32_t& word) {
  for (const NodeRef& r : refs) {
    if (r.tree != nullptr || r.value != refs[7].value) return false;
  }
  word = refs[7].value;
  return true;
}

}  // namespace

void downscale_root(BrickTree& destination, const std::array<const BrickTree*, 8>& sources) {
  for (unsigned d = 0; d < 64; ++d) {
    const BrickTree* source = sources[source_of(d)];
    if (source == nullptr) continue;
    const BrickNode& root = source->node(0);
    const std::array<std::uint8_t, 8>& cells = kFine.cell[d];

    bool uniform = (root.mask & source_cells_mask(d)) == 0;
    for (unsigned t = 0; uniform && t < 8; ++t) uniform = root.entries[cells[t]] == root.entries[cells[7]];
    if (uniform) {
      settle(destination, 0, d, root.entries[cells[7]], 2);
      continue;
    }

    SourceRefs refs;
    for (unsigned t = 0; t < 8; ++t) {
      const unsigned q = cells[t];
      refs[t] = NodeRef{root.has_child(q) ? source : nullptr, root.entries[q], 0, static_cast<std::uint8_t>(q), 1};
    }
    const BrickCursor child = child_node(destination, brick::ROOT_CURSOR, d);
    downscale_node(DestinationRef{&destination, child.index, 0, static_cast<std::uint8_t>(d), 1}, refs);
    destination.collapse_node(child);
  }
}

void downscale_node(const DestinationRef& d, const SourceRefs& sources) {
  BrickTree& tree = *d.tree;
  const BrickCursor cursor = cursor_of(d);
  const auto child_level = static_cast<std::uint8_t>(d.level - 1);
  for (unsigned c = 0; c < 64; ++c) {
    const NodeRef& s = sources[source_of(c)];
    SourceRefs refs;
    if (s.tree == nullptr) {
      refs.fill(NodeRef{nullptr, s.value, 0, 0, child_level});
    } else {
      const BrickNode& n = s.tree->node(s.value);
      for (unsigned t = 0; t < 8; ++t) {
        const unsigned q = kFine.cell[c][t];
        refs[t] = n.has_child(q)
                      ? NodeRef{s.tree, BrickTree::child_index(n, s.value, q), s.value, static_cast<std::uint8_t>(q),
                                child_level}
                      : NodeRef{nullptr, n.entries[q], s.value, static_cast<std::uint8_t>(q), child_level};
      }
    }

    std::uint32_t word = 0;
    if (common_word(refs, word)) {
      settle(tree, d.value, c, word, d.level);
      continue;
    }

    const BrickCursor child = child_node(tree, cursor, c);
    const DestinationRef child_ref{&tree, child.index, d.value, static_cast<std::uint8_t>(c), child_level};
    if (child_level == 0) {
      downscale_brick_level(child_ref, refs);
    } else {
      downscale_node(child_ref, refs);
    }
    tree.collapse_node(child);
  }
}

void downscale_brick_level(const DestinationRef& d, const SourceRefs& sources) {
  BrickTree& tree = *d.tree;
  const BrickCursor cursor = cursor_of(d);
  for (unsigned e = 0; e < 64; ++e) {
    const NodeRef& s = sources[source_of(e)];
    brick::BrickVoxels words;
    for (unsigned t = 0; t < 8; ++t) {
      // Content of source cell t: a uniform word, or a brick of which only present voxels count.
      std::uint32_t uniform = s.value;
      const BrickNode* brick = nullptr;
      if (s.tree != nullptr) {
        const BrickNode& n = s.tree->node(s.value);
        const unsigned q = kFine.cell[e][t];
        if (n.has_child(q)) {
          brick = &s.tree->node(BrickTree::child_index(n, s.value, q));
        } else {
          uniform = n.entries[q];
        }
      }
      if (brick == nullptr) {
        const std::uint32_t coarse = (uniform >> 31) != 0 ? uniform : 0u;
        for (unsigned o = 0; o < 8; ++o) words[coarse_word_index(t, o)] = coarse;
        continue;
      }
      const std::uint64_t octants = octant_bytes(brick->mask);
      for (unsigned o = 0; o < 8; ++o) {
        const auto present = static_cast<std::uint8_t>(octants >> (8 * o));
        words[coarse_word_index(t, o)] =
            present != 0 ? brick->entries[kCandidates.voxel[o][std::countr_zero(present)]] : 0u;
      }
    }
    // A uniform flag-free result becomes the cell's entry (freeing a brick that was there); anything else is a
    // brick, overwritten in place when the cell had one, else taken from the free list first.
    tree.set_brick(cursor, e, words);
  }
}

}  // namespace voxel::downscale
