/*
 * Turns a brick tree into a flat word list by a depth-first walk that appends children before
 * their parent. A rebuild hands the root to push_node, which picks a packer by source kind; the
 * tree packer calls back into push_node for each child it accepts. Packers return absolute word
 * indices, and a parent makes them relative once its own position is known. Out-of-range children
 * are tallied per thread, so one rebuild gives at most one warning. The provider triggers rebuilds
 * when a change box isn't empty.
 */
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/fatal.h"
#include "base/log.h"

namespace graphics::ray_marcher::intersection_as {
namespace {

using voxel::brick::BrickNode;
using voxel::brick::BrickTree;

constexpr std::uint64_t kFullMask = ~std::uint64_t{0};
// The largest node: two mask words, 64 entries.
constexpr std::size_t kMaxNodeUnits = 33;
constexpr std::size_t kRoomUnits = 129;

// Room for at least kRoomUnits more units, growing geometrically.
void make_room(std::vector<std::uint64_t>& words) {
  if (words.capacity() - words.size() >= kRoomUnits) return;
  // The second operand covers small lists: with capacity 100 and size 90, doubling gives 200, but
  // 90 + 129 = 219 is needed.
  words.reserve(std::max(words.capacity() * 2, words.size() + kRoomUnits));
}

// Appends mask and entries (padded to an even count) as one node; returns its word index.
std::uint32_t append_node(std::vector<std::uint64_t>& words, std::uint64_t mask, const std::uint32_t* entries,
                          std::size_t count) {
  make_room(words);
  // Taken before the mask is pushed, so it names the mask's low word. Units hold two words, which
  // makes every node index even and distinct from the odd empty pointer.
  const auto index = static_cast<std::uint32_t>(words.size() * 2);
  words.push_back(mask);  // bits 0-31 in the low word, 32-63 in the high word
  for (std::size_t i = 0; i < count; i += 2) {
    const std::uint64_t low = entries[i];
    const std::uint64_t high = i + 1 < count ? entries[i + 1] : 0;  // padding reads 0
    words.push_back(low | (high << 32));
  }
  return index;
}

// Packs the 64 voxels of one brick as a level-0 node, or appends nothing if none is present.
std::uint32_t push_brick(std::vector<std::uint64_t>& words, const BrickNode& node) {
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < 64; ++i) mask |= std::uint64_t{node.entries[i] >= PRESENT_VOXEL} << i;
  if (mask == 0) return EMPTY_INTERSECTION_POINTER;
  std::array<std::uint32_t, 64> present;
  std::size_t count = 0;
  for (unsigned i = 0; i < 64; ++i) {
    // Written even for an absent voxel, whose slot the next one overwrites because count didn't
    // move. Since count never exceeds i, the write stays inside the array.
    present[count] = node.entries[i];
    count += node.entries[i] >= PRESENT_VOXEL;
  }
  return append_node(words, mask, present.data(), count);
}

// Packs a cell filled with one voxel word. Bit 31 is tested first because such words also pass the
// PRESENT_VOXEL comparison.
std::uint32_t push_uniform(std::vector<std::uint64_t>& words, std::uint32_t voxel, std::uint8_t chain_levels) {
  if (voxel & 0x8000'0000u) {
    std::array<std::uint32_t, 64> entries;
    entries.fill(voxel);
    std::uint32_t below = append_node(words, kFullMask, entries.data(), entries.size());
    for (std::uint8_t level = 0; level < chain_levels; ++level) {
      const auto here = static_cast<std::uint32_t>(words.size() * 2);
      // All 64 entries share the single node below, so a level costs 33 units. With the first node
      // at 0 and this one at 66, each entry is 0 - 66, wrapped.
      entries.fill(below - here);
      below = append_node(words, kFullMask, entries.data(), entries.size());
    }
    return below;
  }
  if (voxel >= PRESENT_VOXEL) {
    const std::uint32_t leaf[1] = {voxel};
    return append_node(words, 0, leaf, 1);
  }
  return EMPTY_INTERSECTION_POINTER;
}

// Child entries that left the node array during the current rebuild on this thread (counted, warned once).
struct BadChildren {
  bool counting = false;
  std::uint32_t count = 0;
};
// Thread-local, so rebuilds running on different threads keep separate counts.
thread_local BadChildren bad_children;

// A child entry of decompressed data that leaves the node array: the cell is treated as empty.
bool child_in_range(const BrickTree& tree, std::uint32_t child) {
  // One unsigned comparison catches both ends: node 1 plus entry 0xFFFFFFF0 wraps to 0xFFFFFFF1,
  // far above the node count.
  if (child < tree.node_count()) return true;
  if (bad_children.counting) {
    ++bad_children.count;
  } else {
    logging::warn("graphics::ray_marcher", "Brick tree child index {} is outside its {} nodes; treated as empty.",
                  child, tree.node_count());
  }
  return false;
}

// Packs the 64 cells of an inner node, then the node itself. An entry may lead back to an earlier
// node, yet recursion ends, because the level drops at each step and level 0 hands over to a
// brick.
std::uint32_t push_tree(std::vector<std::uint64_t>& words, const NodeSource& source) {
  const BrickTree& tree = *source.tree;
  std::array<std::uint32_t, 64> results;
  std::size_t count = 0;
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < 64; ++i) {
    // Copied out: a child's packing never touches the tree, but the entry must not alias the word list.
    const bool has_child = tree.node(source.node).has_child(i);
    const std::uint32_t entry = tree.node(source.node).entries[i];
    std::uint32_t result = EMPTY_INTERSECTION_POINTER;
    if (!has_child) {
      // A uniform cell at level 2 needs nodes for levels 2, 1 and 0, hence two stacked above the
      // first.
      result = push_uniform(words, entry, source.level);
    } else {
      const std::uint32_t child = source.node + entry;  // wrapping
      if (child_in_range(tree, child)) {
        const NodeSource child_source =
            source.level > 0 ? NodeSource::tree_node(tree, child, source.node, static_cast<std::uint8_t>(i),
                                                     static_cast<std::uint8_t>(source.level - 1))
                             : NodeSource::brick(tree, child);
        result = IntersectionAs::push_node(words, child_source, source.level);
      }
    }
    if (result == EMPTY_INTERSECTION_POINTER) continue;
    BR_ASSERT(count < results.size(), kLevelListOverflow);
    results[count++] = result;
    mask |= std::uint64_t{1} << i;
  }
  if (mask == 0) return EMPTY_INTERSECTION_POINTER;
  // Valid only after all children are appended, since they move the end of the list. A brick at 0
  // under a node at 4 gives 0 - 4 = 0xFFFFFFFC.
  const auto here = static_cast<std::uint32_t>(words.size() * 2);
  for (std::size_t i = 0; i < count; ++i) results[i] -= here;
  return append_node(words, mask, results.data(), count);
}

}  // namespace

// The chain_levels argument matters for uniform sources alone; a tree source uses its own level
// instead.
std::uint32_t IntersectionAs::push_node(std::vector<std::uint64_t>& words, const NodeSource& source,
                                        std::uint8_t chain_levels) {
  static_assert(kMaxNodeUnits <= kRoomUnits);
  switch (source.kind) {
    case NodeSource::Kind::Brick:
      return push_brick(words, source.tree->node(source.node));
    case NodeSource::Kind::Uniform:
      return push_uniform(words, source.voxel, chain_levels);
    case NodeSource::Kind::Tree:
      return push_tree(words, source);
  }
  return EMPTY_INTERSECTION_POINTER;
}

void IntersectionAs::rebuild(const BrickTree& tree) {
  // Size must be set before the rebuild, as the bounds come from it.
  bounds = world::IAxisAlignedBoundingBox({0, 0, 0}, size);
  std::vector<std::uint64_t> fresh;
  fresh.reserve(words.size());
  bad_children = {true, 0};
  root = tree.node_count() == 0
             ? EMPTY_INTERSECTION_POINTER
             : push_node(fresh, NodeSource::tree_node(tree, 0, 0, 0, voxel::brick::ROOT_LEVEL), voxel::brick::ROOT_LEVEL);
  // Read before the reset, which returns later out-of-range lookups on this thread to individual
  // warnings.
  const std::uint32_t bad = bad_children.count;
  bad_children = {};
  words = std::move(fresh);
  if (bad > 0)
    logging::warn("graphics::ray_marcher",
                  "Brick tree has {} child indices outside its {} nodes; those cells are treated as empty.", bad,
                  tree.node_count());
}

// The result starts with no words and an empty root; only the size is filled in here.
IntersectionAs IntersectionAsProvider::make(const glm::uvec3& descriptor) const {
  IntersectionAs result;
  result.size = glm::ivec3(descriptor);
  return result;
}

void IntersectionAsProvider::refresh(const BrickTree& parent, IntersectionAs& derived,
                                     kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const {
  // Writes that declare no change (a tree fitted to its nodes) leave every voxel as it was.
  for (const world::IAxisAlignedBoundingBox& box : changes) {
    if (!box.is_empty()) {
      derived.rebuild(parent);
      // One rebuild covers all boxes, so the rest are skipped.
      return;
    }
  }
}

}  // namespace graphics::ray_marcher::intersection_as
