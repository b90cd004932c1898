#pragma once
// A 64-ary tree of fixed 264-byte nodes covering a cube of REGION_EXTENT voxels per axis. A cell whose voxels are
// all equal is stored as that one word in its parent; only mixed cells get nodes, down to bricks of 4x4x4 voxels.
//
//   level 2 (root): 256-voxel node, 64-voxel cells      level 0: 16-voxel node, cells are bricks
//   level 1:         64-voxel node, 16-voxel cells      brick:   4x4x4 voxels, mask = bit 31 of each voxel
//
// In an interior node a set mask bit makes the entry the child's index minus the parent's (wrapping), a clear bit
// makes it the uniform voxel of the whole cell. Cell index = x + 4y + 16z. Freed nodes form a last-in, first-out
// list threaded through their first four bytes. The node bytes in memory are the bytes of the compressed node
// streams, so the layout below is part of the stored and transmitted formats.
//
// The node array moves when it grows: code that edits a tree keeps node indices (BrickCursor), never references.
// A large array grows by remapping its pages (see NodeArray), so edits that add nodes to a big tree inside a tick
// neither copy the tree nor fault its bytes in again.
//
// Writers that edit a tree in place again and again (decompressing updates, brush edits) end with reclaim(): a tree
// whose free nodes pass half of its array has its nodes packed down, so its array follows what it holds however many
// updates it took, and no node index survives the write that packed it. What reclaim() leaves (free nodes, room for
// the next write's nodes) serves a tree being written; once its writes stop, fit_nodes() gives it all back.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "game/world/bounding_box.h"

namespace voxel::brick {

static_assert(std::endian::native == std::endian::little,
              "BrickNode's in-memory bytes are its stream bytes; a big-endian host needs byte swapping");

inline constexpr std::uint32_t REGION_EXTENT = 256;
inline constexpr std::uint32_t NO_NODE = 0xFFFF'FFFFu;
inline constexpr std::uint8_t ROOT_LEVEL = 2;
// The descriptor every region object is allocated with.
inline constexpr glm::uvec3 REGION_EXTENTS{REGION_EXTENT, REGION_EXTENT, REGION_EXTENT};

struct BrickNode {
  std::uint64_t mask = 0;
  std::array<std::uint32_t, 64> entries{};

  bool has_child(unsigned i) const { return (mask >> i) & 1u; }
  // Mask 0 and every entry equal: the node stands for its entry 0 everywhere.
  bool is_uniform() const;

  friend bool operator==(const BrickNode&, const BrickNode&) = default;
};
static_assert(sizeof(BrickNode) == 264 && offsetof(BrickNode, entries) == 8);
static_assert(std::is_trivially_copyable_v<BrickNode>);

using BrickVoxels = std::array<std::uint32_t, 64>;

// A brick tree's nodes: one contiguous array, used like a vector of nodes. An array of kMappedBytes or more lives in
// an anonymous mapping of its own that reserves address space for kReservedBytes (more than the largest region's
// tree) and is backed by memory only where nodes were written: it grows in place, so no node is ever copied and only
// the new tail is touched (past the reservation the kernel moves the mapping's pages, still copying nothing). A freed
// reservation is kept warm for the next large array (at most 64 of them, holding at most 128 MiB of written pages),
// else it goes back to the system. Smaller arrays live on the heap. capacity() is the node count asked for (growth
// doubles it as a vector would).
class NodeArray {
 public:
  static constexpr std::size_t kMappedBytes = std::size_t{2} << 20;
  static constexpr std::size_t kReservedBytes = std::size_t{256} << 20;

  NodeArray() = default;
  NodeArray(std::span<const BrickNode> nodes);                                        // NOLINT: like a vector
  NodeArray(const std::vector<BrickNode>& nodes) : NodeArray(std::span(nodes)) {}     // NOLINT
  NodeArray(std::initializer_list<BrickNode> nodes) : NodeArray(std::span(nodes.begin(), nodes.size())) {}
  // A copy's capacity equals its size.
  NodeArray(const NodeArray& other) : NodeArray(std::span(other.begin(), other.size())) {}
  NodeArray& operator=(const NodeArray& other);
  NodeArray(NodeArray&& other) noexcept;
  NodeArray& operator=(NodeArray&& other) noexcept;
  ~NodeArray() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Whether the array lives in a mapping of its own.
  bool mapped() const { return mapped_bytes_ != 0; }
  BrickNode* data() { return data_; }
  const BrickNode* data() const { return data_; }
  BrickNode& operator[](std::size_t i) { return data_[i]; }
  const BrickNode& operator[](std::size_t i) const { return data_[i]; }
  BrickNode* begin() { return data_; }
  BrickNode* end() { return data_ + size_; }
  const BrickNode* begin() const { return data_; }
  const BrickNode* end() const { return data_ + size_; }

  // Room for `count` nodes; never shrinks.
  void reserve(std::size_t count) {
    if (count > capacity_) set_capacity(count);
  }
  // Room for `count` nodes, or the node count if that is more; never grows. A mapped array stays where it is and
  // gives back the pages past its new capacity; one that fits the heap moves there.
  void shrink_to(std::size_t count) {
    if (count < capacity_) set_capacity(std::max(count, size_));
  }
  // Gives the pages of a mapped array past its last node back to the system, keeping its capacity (they are backed
  // afresh when it grows into them); a heap array keeps its block.
  void release_tail_pages();
  // Appends; a full array doubles first (from 4 nodes).
  void push_back(const BrickNode& node) {
    if (size_ == capacity_) set_capacity(capacity_ < 4 ? 4 : 2 * capacity_);
    data_[size_++] = node;
  }
  // New nodes are all zero; growth past the capacity doubles at least, as a vector's does.
  void resize(std::size_t count);
  // As resize, but new nodes are left unwritten: for a writer that fills every one of them at once (a decoder), which
  // would otherwise write each node twice.
  void resize_for_overwrite(std::size_t count);
  void shrink_to_fit() { set_capacity(size_); }

  // The capacity of every live array of the process, in bytes (counted where capacity changes, never per node).
  static std::size_t capacity_bytes_of_all();
  // The bytes the reservations kept warm may hold backed (at most 128 MiB), for a long run's accounts.
  static std::size_t kept_bytes();

  friend bool operator==(const NodeArray& a, const NodeArray& b);

 private:
  void set_capacity(std::size_t count);
  void release();

  BrickNode* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_bytes_ = 0;  // the mapping's length, 0 on the heap
};

constexpr unsigned cell_index(unsigned x, unsigned y, unsigned z) { return x + 4 * y + 16 * z; }

// One node of a tree being edited, by index. The root cursor is {0, 0, 0, 2}.
struct BrickCursor {
  std::uint32_t index = 0;
  std::uint32_t parent = 0;
  std::uint8_t slot = 0;
  std::uint8_t level = ROOT_LEVEL;

  friend bool operator==(const BrickCursor&, const BrickCursor&) = default;
};

inline constexpr BrickCursor ROOT_CURSOR{};

class BrickTree {
 public:
  // As a Kestrine format: objects are allocated with three extents (REGION_EXTENT each), which only travel with the
  // object; every write declares the box of voxels it may change.
  static constexpr std::string_view type_name = "game::voxel::brick::BrickTree";
  using Descriptor = glm::uvec3;
  using Change = world::IAxisAlignedBoundingBox;
  static BrickTree create(const Descriptor&) { return BrickTree(); }

  // One all-zero root (every voxel empty), empty free list.
  BrickTree();

  const NodeArray& nodes() const { return nodes_; }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t capacity() const { return nodes_.capacity(); }
  std::uint32_t free_head() const { return free_head_; }
  // The length of the free list, kept as nodes are taken and freed.
  std::size_t free_count() const { return free_count_; }
  const BrickNode& node(std::uint32_t index) const { return nodes_[index]; }
  BrickNode& node(std::uint32_t index) { return nodes_[index]; }

  // A copy of the node array whose capacity equals its node count.
  NodeArray copy_nodes() const;
  // Makes this tree a byte-for-byte copy of `source`: the same nodes at the same indices, free nodes and free head
  // included. The new array's capacity equals its node count.
  void copy_from(const BrickTree& source);
  // Replaces the whole node array and free list at once (copying, decompressing). The caller vouches for the
  // invariants, and for `free_count` being the list's length when it gives one (else the list is walked to count
  // it); the array is kept as given, capacity included.
  void replace_nodes(NodeArray nodes, std::uint32_t free_head, std::optional<std::size_t> free_count = std::nullopt);
  // Moves the node array out, capacity included, for a writer that rebuilds it in place and hands it back with
  // replace_nodes. The tree holds no nodes until then.
  NodeArray take_nodes();

  // Free nodes a tree may hold before reclaim() packs it, whatever their share of the array: fewer are not worth
  // moving the tree for.
  static constexpr std::size_t kPackFreeNodes = 64;
  // Moves the reachable nodes down into one run from index 0, keeping their order and fixing their child entries;
  // free nodes, and any node nothing reaches, are dropped and the free list is emptied. Capacity is kept, but the
  // pages of a mapped array past the packed nodes go back to the system. Every node index held before is void
  // afterwards. O(node count).
  void pack_nodes();
  // Keeps the array near the size of what the tree holds: packs the nodes when more than half of them, and at least
  // kPackFreeNodes, are free; then, when the capacity is over four times the node count, gives it back down to twice
  // the node count. Each is O(node count) and falls due again only after about half the array's length in frees (or
  // in nodes dropped), so a writer that calls this after every write pays a constant share of what it changed.
  // Returns whether it packed.
  bool reclaim();
  // Gives back all the room a tree keeps for further writes: packs the nodes when any are free, then fits the array
  // to them (a mapped array stays where it is and gives back every page past its last node; one that fits the heap
  // moves there). For a tree whose writes have stopped, off their path: the next write grows the array again.
  // O(node count); every node index held before is void afterwards.
  void fit_nodes();

  // The voxel at (x, y, z), each in 0-255.
  std::uint32_t voxel(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;

  // Index of the child of cell i of node `parent`.
  static std::uint32_t child_index(const BrickNode& parent_node, std::uint32_t parent, unsigned i) {
    return parent + parent_node.entries[i];
  }
  BrickCursor child_cursor(const BrickCursor& cursor, unsigned i) const {
    return {child_index(nodes_[cursor.index], cursor.index, i), cursor.index, static_cast<std::uint8_t>(i),
            static_cast<std::uint8_t>(cursor.level - 1)};
  }

  // Room for `count` nodes in all: a writer that knows about how many nodes it will append moves the array once
  // instead of at every doubling. Never shrinks the array; later growth doubles from the new capacity.
  void reserve_nodes(std::size_t count);
  // The most nodes a write of `clip` can need in a tree whose root's minimum corner is `origin`: every brick the clip
  // touches distinct, with its level-0 and level-1 nodes and the root, and one cell split on the way and folded
  // back. 1 when the clip misses the root.
  static std::size_t max_nodes_for(const world::IAxisAlignedBoundingBox& clip, const world::IVec3& origin,
                                   std::uint8_t voxel_shift);
  // Appends a copy of the node (the array at least doubles when full, from 4 nodes, without copying a large array:
  // NodeArray); the free list is untouched.
  void push_node(const BrickNode& node);
  // Stores the node in the most recently freed place, or appends it; returns its index.
  std::uint32_t take_node(const BrickNode& node);
  // Gives uniform cell i of a level-2 or level-1 node a child filled with the cell's voxel; returns its cursor.
  BrickCursor split_cell(const BrickCursor& cursor, unsigned i);
  // Puts the node and, down to `depth` levels, its children on the free list, children first. depth is the
  // node's level + 1 for an interior node (bricks are reached at depth 0) and 0 for a brick.
  void free_subtree(std::uint32_t index, unsigned depth);
  // Merges the cursor's node into its parent when it is uniform. Never touches the root.
  void collapse_node(const BrickCursor& cursor);
  // Stores the voxels of brick cell i of a level-0 node: a uniform flag-free brick becomes the cell's entry, any
  // other brick a node (an existing brick node is overwritten in place).
  void set_brick(const BrickCursor& cursor, unsigned i, const BrickVoxels& voxels);

  // Writes every voxel whose position (in clip-box units) lies inside `clip`: each becomes the larger (as unsigned
  // words) of its old value and what the sampler gives for its position. The root's minimum corner sits at
  // `origin` and one voxel covers 2^voxel_shift units per axis. Cells left uniform are collapsed on the way back.
  // Stops at the first sampler error and returns it; bricks already stored stay, the brick in progress is dropped,
  // and the tree stays valid. A write from the root into a tree that holds only its root first reserves room for
  // max_nodes_for(clip), so filling a region moves the node array once, not at every doubling. `sampler` is called as sampler(const world::IVec3&) and returns
  // base::Result<std::uint32_t, world::GvoxError>; a sampler that can also answer for a whole cell or brick at once
  // (uniform_cell, sample_brick: MapRegionSampler) is asked that first. Defined in game/voxel/brick/region_write.h.
  template <class Sampler>
  base::Result<void, world::GvoxError> write_region(const BrickCursor& cursor, const world::IAxisAlignedBoundingBox& clip,
                                                    const world::IVec3& origin, std::uint8_t voxel_shift,
                                                    Sampler& sampler);
  // The brick-cell step of write_region: writes brick cell i, whose minimum corner is `brick_origin`, of the
  // level-0 node at `cursor`.
  template <class Sampler>
  base::Result<void, world::GvoxError> write_region_brick(const BrickCursor& cursor, const world::IVec3& brick_origin,
                                                          unsigned i, const world::IAxisAlignedBoundingBox& clip,
                                                          std::uint8_t voxel_shift, Sampler& sampler);

  friend bool operator==(const BrickTree&, const BrickTree&) = default;

 private:
  NodeArray nodes_;
  std::uint32_t free_head_ = NO_NODE;
  std::size_t free_count_ = 0;
};

// Checks the tree's invariants: every reachable index in range and reached once, no reachable node free, brick
// masks equal to their voxels' bit 31, the free list in range, without cycles and as long as free_count() says.
// Gives the first fault found.
std::optional<std::string> find_fault(const BrickTree& tree);

}  // namespace voxel::brick
