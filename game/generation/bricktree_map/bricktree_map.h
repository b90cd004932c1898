#pragma once
// Bricktree maps: ready-made worlds as a set of compressed regions, each stored under the key of the region it
// fills. Read from map files a player chooses and from the built-in world; the map generation manager looks regions
// up and decompresses them into new region trees.
//
// Format (little-endian, no magic, no version, no padding):
//   u64 n, then n entries: i32 x, i32 y, i32 z, u8 level, 3 further key bytes, u64 cell count (64), 64 cells,
//   u64 mask, u32 extents x, y, z.
//   cell: u32 variant; 0 Unspecified; 1 Homogenous + u32 word; 2 Sparse + u64 length L + L bytes (one magicless
//   zstd frame of the cell's node stream) + u32 node count.
//
// A map is shared and never changed once read, so the generator, the manager and the decompression commands in
// flight all read it without locking.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "base/progress.h"
#include "base/result.h"
#include "game/network/codec/region_key.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace generation::map {

using chunk::RegionKey;
using voxel::compression_as::CompressedBrickTree;

// Why a map was refused. Callers show `debug_text`, whose forms are fixed:
//   input ended inside a fixed-width field    Io(Kind(UnexpectedEof))
//   a Sparse length beyond the input          Io(Custom { kind: UnexpectedEof, error: "" })
//   a cell count other than 64, a variant > 2 Custom("<message>")
//   a Sparse cell that does not decompress    InvalidCell("<message>")
//   the read's watcher asked it to stop       Stopped
struct MapError {
  enum class Kind : std::uint8_t { unexpected_eof, unexpected_eof_message, custom, invalid_cell, stopped };
  Kind kind = Kind::unexpected_eof;
  std::string message;

  friend bool operator==(const MapError&, const MapError&) = default;
};
std::string debug_text(const MapError& error);

// Room reserved before any entry is read: 1 MiB worth of 24-byte entries, whatever the count claims.
inline constexpr std::size_t kMaxReservedEntries = 1'048'576 / 24;
// The fewest bytes an entry takes: its key, its cell count, 64 cells of a variant alone, the mask and the extents.
inline constexpr std::size_t kMinEntryBytes = 16 + 8 + 64 * 4 + 8 + 12;

class BrickTreeMap {
 public:
  using Entries = absl::flat_hash_map<RegionKey, CompressedBrickTree>;

  // An empty map.
  BrickTreeMap();
  explicit BrickTreeMap(Entries entries);

  // Reads a whole map. Nothing of `bytes` is kept; bytes after the last entry are ignored. Every `Sparse` cell is
  // decompressed once and checked (exact node count, child links inside the cell's run, brick masks matching their
  // voxels), so a map that reads without error never fails or misbehaves when its regions are generated.
  static base::Result<BrickTreeMap, MapError> deserialize(std::span<const std::uint8_t> bytes);
  // The same read, watched: `progress` counts the entries read and checked, of the entries the count claims and the
  // bytes can hold (a count past what the bytes can hold would promise more than any read does), and a stop request
  // ends the read after the entry in hand with Stopped.
  static base::Result<BrickTreeMap, MapError> deserialize(std::span<const std::uint8_t> bytes,
                                                          base::Progress& progress);

  // The region stored under exactly this key (all 16 bytes compared), or none.
  std::optional<CompressedBrickTree> find(const RegionKey& key) const;

  std::size_t size() const { return entries_->size(); }
  const Entries& entries() const { return *entries_; }
  // Both handles share one map.
  bool shares_with(const BrickTreeMap& other) const { return entries_ == other.entries_; }
  long use_count() const { return entries_.use_count(); }

 private:
  std::shared_ptr<const Entries> entries_;
};

}  // namespace generation::map
