/*
 * Parses the bytes of a bricktree map into a hash table of compressed regions that is not changed
 * afterwards. For each entry the count claims, deserialize calls read_entry, which gets its 64
 * cells from read_cell, then check_sparse_cells, and only then stores the region; one Reader,
 * whose position only moves forward, runs through the whole input. The first failure ends the read
 * and drops the entries gathered so far, so a caller never gets part of a map. The finished table
 * goes behind a shared pointer to const, which copies of the map share.
 */
#include "game/generation/bricktree_map/bricktree_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/decompress.h"

namespace generation::map {
namespace {

using voxel::compression_as::CELL_COUNT;
using voxel::compression_as::CompressedAsVolume;
using voxel::compression_as::CompressedBrickTreeInner;
using voxel::compression_as::Homogenous;
using voxel::compression_as::Sparse;
using voxel::compression_as::Unspecified;

base::Err<MapError> eof() { return base::Err(MapError{MapError::Kind::unexpected_eof, {}}); }

// A forward reader over the input: every fixed-width field is tested against the bytes left before it is read.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Cannot wrap below zero as long as at_ stays within the input, which the test in read and the
  // duty on take's caller ensure.
  std::size_t left() const { return bytes_.size() - at_; }

  // Copies with memcpy because fields sit at any alignment. The bytes are taken in the host's
  // order, which matches the format on a little-endian machine. On short input neither out nor the
  // position changes.
  template <class T>
  bool read(T& out) {
    if (left() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  // Returns a view into the input, not a copy. It does no test of its own: the caller must make
  // sure that n is at most left().
  std::span<const std::uint8_t> take(std::size_t n) {
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

base::Result<CompressedAsVolume, MapError> read_cell(Reader& in) {
  std::uint32_t variant = 0;
  if (!in.read(variant)) return eof();
  switch (variant) {
    case 0:
      return CompressedAsVolume(Unspecified{});
    case 1: {
      Homogenous cell;
      if (!in.read(cell.value)) return eof();
      return CompressedAsVolume(cell);
    }
    case 2: {
      std::uint64_t length = 0;
      if (!in.read(length)) return eof();
      // Compared as 64 bits, before the cast and before any allocation, so a huge claimed length
      // costs no memory.
      if (length > in.left()) return base::Err(MapError{MapError::Kind::unexpected_eof_message, {}});
      auto bytes = in.take(static_cast<std::size_t>(length));
      Sparse cell;
      cell.buffer = voxel::compression_as::make_shared_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      // Taken as it stands; check_sparse_cells later compares it with what the buffer really
      // holds.
      if (!in.read(cell.nodes)) return eof();
      return CompressedAsVolume(std::move(cell));
    }
    default:
      return base::Err(MapError{MapError::Kind::custom,
                                fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", variant)});
  }
}

base::Result<std::pair<RegionKey, CompressedBrickTreeInner>, MapError> read_entry(Reader& in) {
  RegionKey key;
  if (!in.read(key.x) || !in.read(key.y) || !in.read(key.z) || !in.read(key.lod)) return eof();
  // These three bytes complete the 16-byte key and are kept, since regions that differ only here
  // are different entries.
  for (std::uint8_t& b : key.reserved)
    if (!in.read(b)) return eof();
  std::uint64_t cells = 0;
  if (!in.read(cells)) return eof();
  // Exactly 64 cells: a smaller count cannot fill the root, and with a larger one the bytes after the 64th cell
  // would be misread as the mask. A smaller count is refused where its cells run out, so a fault in the cells
  // before that point is the one reported.
  auto wrong_count = [cells] {
    return base::Err(MapError{
        MapError::Kind::custom,
        fmt::format("invalid length {}, expected A sequence of compression brick elements.", cells)});
  };
  if (cells > CELL_COUNT) return wrong_count();
  CompressedBrickTreeInner inner;
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    // With a count of 63, cells 0 to 62 are read and the refusal comes at i = 63; with 0 it comes
    // before any cell.
    if (i == cells) return wrong_count();
    auto read = read_cell(in);
    if (!read) return base::Err(std::move(read).error());
    inner.contents[i] = std::move(read).value();
  }
  if (!in.read(inner.mask) || !in.read(inner.extents.x) || !in.read(inner.extents.y) || !in.read(inner.extents.z))
    return eof();
  return std::pair{key, std::move(inner)};
}

// Every `Sparse` cell, carried or not, through the checked decompression into a scratch tree.
base::Result<void, MapError> check_sparse_cells(const RegionKey& key, const CompressedBrickTreeInner& inner) {
  // Works on a copy because the mask is rewritten, while the entry to be stored must keep its own.
  CompressedBrickTreeInner sparse_only = inner;
  sparse_only.mask = 0;
  // Marks the Sparse cells alone: cells 0 and 5 give 1 + 32 = 33. The 64-bit one is needed for
  // shifts up to 63.
  for (unsigned i = 0; i < CELL_COUNT; ++i)
    if (std::holds_alternative<Sparse>(inner.contents[i])) sparse_only.mask |= std::uint64_t{1} << i;
  if (sparse_only.mask == 0) return {};
  // Thrown away on return; only whether the decompression succeeds matters here.
  voxel::brick::BrickTree scratch;
  auto applied = voxel::compression_as::decompress_into(scratch, CompressedBrickTree(std::move(sparse_only)));
  if (!applied) {
    return base::Err(MapError{MapError::Kind::invalid_cell,
                              fmt::format("region ({}, {}, {}) level {}: {}", key.x, key.y, key.z, key.lod,
                                          voxel::compression_as::display(applied.error()))});
  }
  return {};
}

}  // namespace

std::string debug_text(const MapError& error) {
  switch (error.kind) {
    case MapError::Kind::unexpected_eof:
      return "Io(Kind(UnexpectedEof))";
    case MapError::Kind::unexpected_eof_message:
      return fmt::format("Io(Custom {{ kind: UnexpectedEof, error: \"{}\" }})", error.message);
    case MapError::Kind::custom:
      return fmt::format("Custom(\"{}\")", error.message);
    case MapError::Kind::invalid_cell:
      return fmt::format("InvalidCell(\"{}\")", error.message);
    case MapError::Kind::stopped:
      return "Stopped";
  }
  // Reached only if kind holds a value outside the enum, as each enumerator returns above.
  return "Custom(\"unknown error\")";
}

// Even an empty map owns a table, so size, entries and find can dereference the pointer without a
// null test.
BrickTreeMap::BrickTreeMap() : entries_(std::make_shared<const Entries>()) {}

BrickTreeMap::BrickTreeMap(Entries entries) : entries_(std::make_shared<const Entries>(std::move(entries))) {}

base::Result<BrickTreeMap, MapError> BrickTreeMap::deserialize(std::span<const std::uint8_t> bytes) {
  base::Progress unwatched;
  return deserialize(bytes, unwatched);
}

base::Result<BrickTreeMap, MapError> BrickTreeMap::deserialize(std::span<const std::uint8_t> bytes,
                                                               base::Progress& progress) {
  Reader in(bytes);
  std::uint64_t count = 0;
  if (!in.read(count)) return eof();
  // The smallest entry takes 300 bytes, so with 1000 bytes left a claim of a trillion gives a
  // total of 3. Relaxed order is enough because these are plain figures for a watcher and publish
  // no other data.
  progress.total.store(std::min<std::uint64_t>(count, in.left() / kMinEntryBytes), std::memory_order_relaxed);
  Entries entries;
  // Caps the room at 43690 entries, so a false count cannot force a large allocation; a map with
  // more entries makes the table grow as usual.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReservedEntries)));
  for (std::uint64_t n = 0; n < count; ++n) {
    // Tested before each entry, so a stop requested before the read starts ends it with nothing
    // counted.
    if (progress.stop_requested()) return base::Err(MapError{MapError::Kind::stopped, {}});
    auto entry = read_entry(in);
    if (!entry) return base::Err(std::move(entry).error());
    auto& [key, inner] = *entry;
    // Must come before the insertion, which moves inner away.
    if (auto checked = check_sparse_cells(key, inner); !checked) return base::Err(std::move(checked).error());
    // The last of several entries with one key wins.
    entries.insert_or_assign(key, CompressedBrickTree(std::move(inner)));
    // Counts entries read, not distinct keys, so a repeated key still moves the progress on.
    progress.done.store(n + 1, std::memory_order_relaxed);
  }
  return BrickTreeMap(std::move(entries));
}

std::optional<CompressedBrickTree> BrickTreeMap::find(const RegionKey& key) const {
  auto found = entries_->find(key);
  if (found == entries_->end()) return std::nullopt;
  return found->second;
}

}  // namespace generation::map
