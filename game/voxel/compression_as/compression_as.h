#pragma once
// The compressed mirror of a brick tree as a Kestrine derived format, and the command that applies a compressed
// tree to a brick tree.
//
// Brick trees allocated with the provider carry a `CompressionAs` beside them: all 64 cells, created empty and
// brought up to date after writes, recompressing only the cells that the writes' change boxes touch. A reader maps
// the derived format and keeps a copy of `tree` (one reference count); the next update leaves that copy alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"
#include "game/voxel/compression_as/decompress.h"
#include "kestrine/kestrine.h"

namespace voxel::compression_as {

struct CompressionAs {
  static constexpr std::string_view type_name = "game::voxel::compression_as::CompressionAs";
  CompressedBrickTree tree;
};

class CompressionAsProvider final : public kestrine::TypedDerivedFormatProvider<brick::BrickTree, CompressionAs> {
 public:
  // `level` is zstd's compression level; 0 is its default.
  explicit CompressionAsProvider(std::int32_t level) : level_(level) {}
  std::int32_t level() const { return level_; }

 protected:
  // Stops the program with "Extents out-of-range." when an extent exceeds 256.
  CompressionAs make(const glm::uvec3& extents) const override;
  void refresh(const brick::BrickTree& parent, CompressionAs& derived,
               kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const override;

 private:
  std::int32_t level_;
};

inline kestrine::ProviderRef compression_as_provider(std::int32_t level = 0) {
  return std::make_shared<const CompressionAsProvider>(level);
}

// How a recorded decompression ended, once its command has run.
class DecompressionOutcome {
 public:
  bool finished() const { return state_.load(std::memory_order_acquire) != State::pending; }
  // The refusal (the tree was left unchanged), or none when the cells were applied or the command has not run.
  std::optional<DecompressionError> error() const {
    if (state_.load(std::memory_order_acquire) != State::refused) return std::nullopt;
    return error_;
  }

 private:
  friend std::shared_ptr<const DecompressionOutcome> decompress_to_brick_tree(kestrine::CommandBuffer&,
                                                                             CompressedBrickTree,
                                                                             const kestrine::View<brick::BrickTree>&);
  enum class State : std::uint8_t { pending, applied, refused };
  std::atomic<State> state_{State::pending};
  DecompressionError error_{};
};

// Records the command "Decompress to brick tree": when it runs, the cells that `compressed` carries replace those of
// the target tree. Its write view covers the box of the carried cells (see mask_box), which is also the change that
// the target's derived formats see.
std::shared_ptr<const DecompressionOutcome> decompress_to_brick_tree(kestrine::CommandBuffer& buffer,
                                                                    CompressedBrickTree compressed,
                                                                    const kestrine::View<brick::BrickTree>& target);

// The compressed mirror of one object as it stood after every command submitted before it that writes the object,
// read by a command and polled instead of waited for: a tick can take what is ready and leave the rest for a later
// one without running the writes and the recompression itself, and without holding a mapping between ticks.
class CompressedSnapshot {
 public:
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // The mirror's value; only once ready.
  const CompressedBrickTree& tree() const { return tree_; }

 private:
  friend std::shared_ptr<const CompressedSnapshot> snapshot_compressed(kestrine::CommandBuffer&,
                                                                      const kestrine::Object&);
  std::atomic<bool> ready_{false};
  CompressedBrickTree tree_;
};

// Records the command "Snapshot compressed tree", which reads the object's CompressionAs (its own format or the
// derived one) and shares its value. Stops with Kestrine's missing-format message when the object has none.
std::shared_ptr<const CompressedSnapshot> snapshot_compressed(kestrine::CommandBuffer& buffer,
                                                              const kestrine::Object& object);

}  // namespace voxel::compression_as
