#include "game/voxel/brick/brick_tree.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <utility>
#include <fmt/format.h>

#include "base/fatal.h"
#include "base/memory.h"

namespace voxel::brick {

namespace {

constexpr std::uint64_t kLowHalf = 0xFFFF'FFFFull;

std::uint32_t next_free(const BrickNode& node) { return static_cast<std::uint32_t>(node.mask & kLowHalf); }

std::uint64_t mask_of(const BrickVoxels& voxels) {
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(voxels[k] >> 31) << k;
  return mask;
}

}  // namespace

namespace {

std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Reservations given back, kept warm for the next large array: trees of about the same size come and go all the
// time on the server (regions rebuilt, chunks decompressed), and first touch of fresh pages is what a tree build
// pays most for. At most kKeptReservations, holding at most kKeptBytes that were written: with much less, reading a
// map of detailed regions (each check builds and drops a large tree) misses the cache and faults every page afresh,
// about ten times slower (main_menu_bench). When the process gives its free memory back (after a burst that will not
// come again: the trees built to answer peers that were dropped) the kept reservations go back too.
constexpr std::size_t kKeptReservations = 64;
constexpr std::size_t kKeptBytes = std::size_t{128} << 20;

struct KeptReservation {
  void* base;
  std::size_t touched;  // bytes from the base that may be backed
};

struct ReservationCache {
  std::mutex mutex;
  std::vector<KeptReservation> kept;
  std::size_t touched = 0;
};

void give_back_kept_reservations();

ReservationCache& reservation_cache() {
  static auto* cache = [] {
    base::add_free_memory_cache(&give_back_kept_reservations);
    return new ReservationCache();  // never destroyed: arrays may be released during exit
  }();
  return *cache;
}

void give_back_kept_reservations() {
  std::vector<KeptReservation> kept;
  {
    ReservationCache& cache = reservation_cache();
    std::lock_guard lock(cache.mutex);
    kept.swap(cache.kept);
    cache.touched = 0;
  }
  for (const KeptReservation& reservation : kept) munmap(reservation.base, NodeArray::kReservedBytes);
}

// Address space for kReservedBytes: pages are backed when first touched, so reserving costs no memory and no
// commit charge. A kept reservation is taken first, the one with the most pages already backed.
void* map_nodes() {
  {
    ReservationCache& cache = reservation_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.kept.empty()) {
      auto best = std::max_element(cache.kept.begin(), cache.kept.end(),
                                   [](const auto& a, const auto& b) { return a.touched < b.touched; });
      void* base = best->base;
      cache.touched -= best->touched;
      *best = cache.kept.back();
      cache.kept.pop_back();
      return base;
    }
  }
  void* p = mmap(nullptr, NodeArray::kReservedBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) base::fatal_allocation_failure(NodeArray::kReservedBytes);
  return p;
}

void unmap_nodes(void* base, std::size_t length, std::size_t touched) {
  if (length == NodeArray::kReservedBytes) {
    ReservationCache& cache = reservation_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.kept.size() < kKeptReservations && cache.touched + touched <= kKeptBytes) {
      // Pages an earlier, longer array backed past this one's capacity go back, so `touched` bounds what is kept.
      if (touched < length) (void)madvise(static_cast<std::uint8_t*>(base) + touched, length - touched, MADV_DONTNEED);
      cache.kept.push_back({base, touched});
      cache.touched += touched;
      return;
    }
  }
  munmap(base, length);
}

}  // namespace

NodeArray::NodeArray(std::span<const BrickNode> nodes) {
  if (nodes.empty()) return;
  set_capacity(nodes.size());
  std::memcpy(static_cast<void*>(data_), nodes.data(), nodes.size() * sizeof(BrickNode));
  size_ = nodes.size();
}

NodeArray& NodeArray::operator=(const NodeArray& other) {
  if (this != &other) *this = NodeArray(other);
  return *this;
}

NodeArray::NodeArray(NodeArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

NodeArray& NodeArray::operator=(NodeArray&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

void NodeArray::resize(std::size_t count) {
  const std::size_t old_size = size_;
  resize_for_overwrite(count);
  if (count > old_size) std::memset(static_cast<void*>(data_ + old_size), 0, (count - old_size) * sizeof(BrickNode));
}

void NodeArray::resize_for_overwrite(std::size_t count) {
  if (count > capacity_) set_capacity(std::max(count, 2 * size_));
  size_ = count;
}

void NodeArray::release_tail_pages() {
  if (mapped_bytes_ == 0) return;
  // The whole rest of the mapping: a reservation taken warm may hold backed pages past this array's capacity too.
  const std::size_t kept = page_rounded(size_ * sizeof(BrickNode));
  if (kept < mapped_bytes_) {
    (void)madvise(reinterpret_cast<std::uint8_t*>(data_) + kept, mapped_bytes_ - kept, MADV_DONTNEED);
  }
}

bool operator==(const NodeArray& a, const NodeArray& b) {
  return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

namespace {
// Every live array's capacity in bytes: what trees hold, for a long run's accounts.
std::atomic<std::size_t> capacity_bytes{0};
}  // namespace

std::size_t NodeArray::capacity_bytes_of_all() { return capacity_bytes.load(std::memory_order_relaxed); }

std::size_t NodeArray::kept_bytes() {
  ReservationCache& cache = reservation_cache();
  std::lock_guard lock(cache.mutex);
  return cache.touched;
}

void NodeArray::release() {
  if (data_ == nullptr) return;
  capacity_bytes.fetch_sub(capacity_ * sizeof(BrickNode), std::memory_order_relaxed);
  if (mapped_bytes_ != 0) {
    unmap_nodes(data_, mapped_bytes_, page_rounded(capacity_ * sizeof(BrickNode)));
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_bytes_ = 0;
}

void NodeArray::set_capacity(std::size_t count) {
  if (count == capacity_) return;
  if (count == 0) {
    release();
    return;
  }
  const std::size_t bytes = count * sizeof(BrickNode);
  if (mapped_bytes_ != 0 && bytes >= kMappedBytes) {
    const std::size_t length = page_rounded(bytes);
    if (length > mapped_bytes_) {
      // Past the reservation (a tree of over a million nodes): the kernel moves the pages, it copies none.
      const std::size_t reserved = std::max(length, 2 * mapped_bytes_);
      void* p = mremap(data_, mapped_bytes_, reserved, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) base::fatal_allocation_failure(reserved);
      data_ = static_cast<BrickNode*>(p);
      mapped_bytes_ = reserved;
    } else if (count < capacity_) {
      // Shrinking gives the pages past the new end back.
      const std::size_t kept = page_rounded(std::max(size_, count) * sizeof(BrickNode));
      if (kept < mapped_bytes_) (void)madvise(reinterpret_cast<std::uint8_t*>(data_) + kept, mapped_bytes_ - kept, MADV_DONTNEED);
    }
    capacity_bytes.fetch_add(count * sizeof(BrickNode), std::memory_order_relaxed);
    capacity_bytes.fetch_sub(capacity_ * sizeof(BrickNode), std::memory_order_relaxed);
    capacity_ = count;  // within the reservation the array grows in place
    return;
  }
  BrickNode* fresh = nullptr;
  std::size_t length = 0;
  if (bytes >= kMappedBytes) {
    // From the heap into a reservation: at most kMappedBytes are copied, once.
    length = kReservedBytes;
    fresh = static_cast<BrickNode*>(map_nodes());
    if (page_rounded(bytes) > length) {
      void* p = mremap(fresh, length, page_rounded(bytes), MREMAP_MAYMOVE);
      if (p == MAP_FAILED) base::fatal_allocation_failure(bytes);
      fresh = static_cast<BrickNode*>(p);
      length = page_rounded(bytes);
    }
  } else {
    fresh = static_cast<BrickNode*>(::operator new(bytes));
  }
  const std::size_t size = std::min(size_, count);
  if (size != 0) std::memcpy(static_cast<void*>(fresh), data_, size * sizeof(BrickNode));
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = count;
  mapped_bytes_ = length;
  capacity_bytes.fetch_add(count * sizeof(BrickNode), std::memory_order_relaxed);
}

bool BrickNode::is_uniform() const {
  return mask == 0 && std::all_of(entries.begin() + 1, entries.end(), [&](std::uint32_t e) { return e == entries[0]; });
}

BrickTree::BrickTree() { push_node(BrickNode{}); }

void BrickTree::replace_nodes(NodeArray nodes, std::uint32_t free_head, std::optional<std::size_t> free_count) {
  nodes_ = std::move(nodes);
  free_head_ = free_head;
  if (free_count) {
    free_count_ = *free_count;
    return;
  }
  // Bounded by the node count, so a list the caller got wrong cannot hold this up.
  free_count_ = 0;
  for (std::uint32_t index = free_head; index < nodes_.size() && free_count_ < nodes_.size();
       index = next_free(nodes_[index])) {
    ++free_count_;
  }
}

NodeArray BrickTree::take_nodes() {
  free_head_ = NO_NODE;
  free_count_ = 0;
  return std::move(nodes_);
}

NodeArray BrickTree::copy_nodes() const { return nodes_; }

void BrickTree::copy_from(const BrickTree& source) {
  nodes_ = source.copy_nodes();
  free_head_ = source.free_head_;
  free_count_ = source.free_count_;
}

void BrickTree::pack_nodes() {
  const std::size_t count = nodes_.size();
  // Which nodes the root reaches, and the interior nodes among them: only those hold child entries.
  std::vector<std::uint64_t> reached((count + 63) / 64, 0);
  std::vector<std::uint32_t> interior;
  struct Pending {
    std::uint32_t index;
    std::uint8_t level;
  };
  std::vector<Pending> pending{{0, ROOT_LEVEL}};
  reached[0] = 1;
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    const BrickNode& node = nodes_[at.index];
    if (node.mask == 0) continue;
    interior.push_back(at.index);
    for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
      const std::uint32_t child = child_index(node, at.index, static_cast<unsigned>(std::countr_zero(mask)));
      BR_ASSERT(child < count, "A brick tree's child entry leads outside its nodes.");
      reached[child / 64] |= std::uint64_t{1} << (child % 64);
      if (at.level > 0) pending.push_back({child, static_cast<std::uint8_t>(at.level - 1)});  // else a brick
    }
  }
  // A node's new index is the number of reached nodes below it.
  std::vector<std::uint32_t> below(reached.size());
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < reached.size(); ++w) {
    below[w] = total;
    total += static_cast<std::uint32_t>(std::popcount(reached[w]));
  }
  const auto packed = [&](std::uint32_t index) {
    const std::uint64_t lower = (std::uint64_t{1} << (index % 64)) - 1;
    return below[index / 64] + static_cast<std::uint32_t>(std::popcount(reached[index / 64] & lower));
  };
  // Entries first, while every node is still where its parent's entry says.
  for (const std::uint32_t index : interior) {
    BrickNode& node = nodes_[index];
    const std::uint32_t at = packed(index);
    for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<unsigned>(std::countr_zero(mask));
      node.entries[b] = packed(index + node.entries[b]) - at;
    }
  }
  // In ascending order each node moves down or stays, so none is overwritten before it has moved.
  std::uint32_t to = 0;
  for (std::size_t w = 0; w < reached.size(); ++w) {
    for (std::uint64_t bits = reached[w]; bits != 0; bits &= bits - 1) {
      const auto from = static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
      if (from != to) nodes_[to] = nodes_[from];
      ++to;
    }
  }
  nodes_.resize(total);
  nodes_.release_tail_pages();  // they held the nodes that moved down
  free_head_ = NO_NODE;
  free_count_ = 0;
}

bool BrickTree::reclaim() {
  const bool pack = free_count_ >= kPackFreeNodes && 2 * free_count_ > nodes_.size();
  if (pack) pack_nodes();
  // Arrays of a few hundred nodes are left alone: moving them would save next to nothing.
  if (nodes_.capacity() > 4 * std::max(nodes_.size(), kPackFreeNodes)) nodes_.shrink_to(2 * nodes_.size());
  return pack;
}

void BrickTree::fit_nodes() {
  if (free_count_ != 0) pack_nodes();
  nodes_.shrink_to_fit();
  nodes_.release_tail_pages();  // a mapped array whose capacity was its size may still hold pages past it
}

std::uint32_t BrickTree::voxel(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  std::uint32_t index = 0;
  for (int level = ROOT_LEVEL; level >= 0; --level) {
    const int shift = 2 * level + 2;
    const BrickNode& node = nodes_[index];
    const unsigned i = cell_index((x >> shift) & 3, (y >> shift) & 3, (z >> shift) & 3);
    if (!node.has_child(i)) return node.entries[i];
    index = child_index(node, index, i);
  }
  return nodes_[index].entries[cell_index(x & 3, y & 3, z & 3)];
}

void BrickTree::reserve_nodes(std::size_t count) {
  BR_ASSERT(count <= NO_NODE, "A brick tree cannot hold more than 2^32 - 1 nodes.");
  nodes_.reserve(count);
}

std::size_t BrickTree::max_nodes_for(const world::IAxisAlignedBoundingBox& clip, const world::IVec3& origin,
                                     std::uint8_t voxel_shift) {
  // Cells of 2^exponent units per axis that the clip meets inside the root's span, counted per axis in 64 bits.
  const std::int64_t span = std::int64_t{1} << (8 + voxel_shift);
  std::int64_t low[3], high[3];
  for (int a = 0; a < 3; ++a) {
    low[a] = std::max<std::int64_t>(clip.min[a], origin[a]) - origin[a];
    high[a] = std::min<std::int64_t>(clip.max[a], origin[a] + span) - origin[a];
    if (high[a] <= low[a]) return 1;
  }
  const auto cells = [&](unsigned exponent) {
    std::size_t count = 1;
    for (int a = 0; a < 3; ++a) count *= static_cast<std::size_t>(((high[a] - 1) >> exponent) - (low[a] >> exponent) + 1);
    return count;
  };
  // One more for the cell outside the clip that the walk splits and folds back before its node is reused.
  return 1 + cells(6 + voxel_shift) + cells(4 + voxel_shift) + cells(2 + voxel_shift) + 1;
}

void BrickTree::push_node(const BrickNode& node) { nodes_.push_back(node); }

std::uint32_t BrickTree::take_node(const BrickNode& node) {
  if (free_head_ != NO_NODE) {
    const std::uint32_t index = free_head_;
    free_head_ = next_free(nodes_[index]);
    --free_count_;
    nodes_[index] = node;
    return index;
  }
  BR_ASSERT(nodes_.size() < NO_NODE, "A brick tree cannot hold more than 2^32 - 1 nodes.");
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  push_node(node);
  return index;
}

BrickCursor BrickTree::split_cell(const BrickCursor& cursor, unsigned i) {
  BR_ASSERT(cursor.level == 1 || cursor.level == 2, "Only cells of level-2 and level-1 nodes can be split.");
  BR_ASSERT(!nodes_[cursor.index].has_child(i), "Only a uniform cell can be split.");
  BrickNode child;
  child.entries.fill(nodes_[cursor.index].entries[i]);
  const std::uint32_t index = take_node(child);
  BrickNode& node = nodes_[cursor.index];  // after take_node: the array may have moved
  node.mask |= std::uint64_t{1} << i;
  node.entries[i] = index - cursor.index;
  return {index, cursor.index, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(cursor.level - 1)};
}

void BrickTree::free_subtree(std::uint32_t index, unsigned depth) {
  if (depth >= 1) {
    for (std::uint64_t mask = nodes_[index].mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<unsigned>(std::countr_zero(mask));
      free_subtree(index + nodes_[index].entries[b], depth - 1);
    }
  }
  BrickNode& node = nodes_[index];
  node.mask = (node.mask & ~kLowHalf) | free_head_;
  free_head_ = index;
  ++free_count_;
}

void BrickTree::collapse_node(const BrickCursor& cursor) {
  if (cursor.index == 0) return;
  const BrickNode& node = nodes_[cursor.index];
  if (!node.is_uniform()) return;
  const std::uint32_t value = node.entries[0];
  free_subtree(cursor.index, cursor.level + 1u);
  BrickNode& parent = nodes_[cursor.parent];
  parent.mask &= ~(std::uint64_t{1} << cursor.slot);
  parent.entries[cursor.slot] = value;
}

void BrickTree::set_brick(const BrickCursor& cursor, unsigned i, const BrickVoxels& voxels) {
  const std::uint64_t mask = mask_of(voxels);
  BR_ASSERT(cursor.level == 0, "assertion failed: self.level == 0");
  BrickNode& node = nodes_[cursor.index];
  if (mask == 0 && std::all_of(voxels.begin() + 1, voxels.end(), [&](std::uint32_t v) { return v == voxels[0]; })) {
    const bool had_brick = node.has_child(i);
    const std::uint32_t old_child = child_index(node, cursor.index, i);
    node.entries[i] = voxels[0];
    if (had_brick) {
      node.mask &= ~(std::uint64_t{1} << i);
      free_subtree(old_child, 0);
    }
    return;
  }
  if (node.has_child(i)) {
    nodes_[child_index(node, cursor.index, i)] = BrickNode{mask, voxels};
    return;
  }
  const std::uint32_t index = take_node(BrickNode{mask, voxels});
  BrickNode& parent = nodes_[cursor.index];  // take_node may have moved the array
  parent.mask |= std::uint64_t{1} << i;
  parent.entries[i] = index - cursor.index;
}

namespace {

struct FaultFinder {
  const BrickTree& tree;
  std::vector<std::uint8_t> state;  // 0 unseen, 1 reachable, 2 free
  std::optional<std::string> fault;

  void visit(std::uint32_t index, int level) {  // level -1: a brick
    if (fault) return;
    if (index >= tree.node_count()) {
      fault = fmt::format("node {} (level {}) lies outside the {} nodes", index, level, tree.node_count());
      return;
    }
    if (state[index] != 0) {
      fault = fmt::format("node {} is reached twice", index);
      return;
    }
    state[index] = 1;
    const BrickNode& node = tree.node(index);
    if (level < 0) {
      std::uint64_t mask = 0;
      for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(node.entries[k] >> 31) << k;
      if (mask != node.mask) fault = fmt::format("brick {} has a mask that differs from its voxels", index);
      return;
    }
    for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<unsigned>(std::countr_zero(mask));
      visit(BrickTree::child_index(node, index, b), level - 1);
    }
  }
};

}  // namespace

std::optional<std::string> find_fault(const BrickTree& tree) {
  if (tree.node_count() == 0) return "the tree has no root";
  FaultFinder finder{tree, std::vector<std::uint8_t>(tree.node_count(), 0), std::nullopt};
  finder.visit(0, ROOT_LEVEL);
  if (finder.fault) return finder.fault;
  std::size_t length = 0;
  for (std::uint32_t index = tree.free_head(); index != NO_NODE; index = next_free(tree.node(index))) {
    if (index >= tree.node_count()) return fmt::format("free node {} lies outside the array", index);
    if (finder.state[index] == 1) return fmt::format("node {} is both reachable and free", index);
    if (finder.state[index] == 2) return fmt::format("the free list runs in a cycle through node {}", index);
    finder.state[index] = 2;
    ++length;
  }
  if (length != tree.free_count())
    return fmt::format("the free list holds {} nodes, the tree counts {}", length, tree.free_count());
  return std::nullopt;
}

}  // namespace voxel::brick
