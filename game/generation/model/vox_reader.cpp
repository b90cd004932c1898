/*
 * Reads a MagicaVoxel file into models, colours and placed instances. `walk_chunks` runs over the
 * chunks once and gathers sizes, voxel records, scene nodes and a palette in a Walk; node
 * references are resolved only afterwards, so a node may name one defined later. `read_vox` then
 * decodes the models, and `build_instances` follows the graph from node 0, composing transforms
 * into one box and axis mapping per placed shape. Sampling runs the other way:
 * `VoxInstance::sample` maps a world position back into its model's coordinates and looks up the
 * colour index there.
 */
#include "game/generation/model/vox_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace generation::map {
namespace {

// Eight bytes of magic and version plus MAIN's 12-byte chunk header.
constexpr std::uint32_t kMainChildrenStart = 20;
constexpr std::uint32_t kChunkHeader = 12;
// Column 0 for the first row and column 1 for the second, stored from bit 2 up: 0 | 1 << 2 = 4,
// with no sign bits.
constexpr std::uint32_t kIdentityRotation = 4;

// Packs the first letter into the low byte, as a little-endian read of the file does, so "SIZE"
// becomes 0x455A4953. Being constexpr, it can serve as a case label.
constexpr std::uint32_t chunk_id(const char (&id)[5]) {
  return std::uint32_t(std::uint8_t(id[0])) | std::uint32_t(std::uint8_t(id[1])) << 8 |
         std::uint32_t(std::uint8_t(id[2])) << 16 | std::uint32_t(std::uint8_t(id[3])) << 24;
}

// Dictionaries: at most 256 pairs and 4096 bytes of text, each string costing its length plus one.
constexpr std::uint32_t kDictPairs = 256;
constexpr std::uint64_t kDictText = 4096;

using Dict = std::vector<std::pair<std::string, std::string>>;

// A dictionary that breaks the limits reads as nothing; a read past the end is an error.
ModelResult<std::optional<Dict>> read_dict(ByteReader& reader) {
  const std::uint32_t pairs = BR_TRY(reader.u32());
  if (pairs > kDictPairs) return std::optional<Dict>();
  Dict dict;
  std::uint64_t used = 0;
  const auto read_string = [&](std::string& out) -> ModelResult<bool> {
    const std::uint32_t length = BR_TRY(reader.u32());
    // Tested before the text is read, in 64 bits so that a huge length cannot wrap. A first string
    // of 4096 bytes still passes, but it brings `used` to 4097, and then even an empty second
    // string fails.
    if (used + length > kDictText) return false;
    const std::span<const std::uint8_t> text = BR_TRY(reader.bytes(length));
    out.assign(reinterpret_cast<const char*>(text.data()), text.size());
    used += std::uint64_t{length} + 1;
    return true;
  };
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::pair<std::string, std::string> pair;
    // Two kinds of failure part here: BR_TRY passes on a read past the end, while a plain false
    // means a limit was broken and gives the empty optional.
    if (!BR_TRY(read_string(pair.first)) || !BR_TRY(read_string(pair.second))) return std::optional<Dict>();
    dict.push_back(std::move(pair));
  }
  return std::optional<Dict>(std::move(dict));
}

// Turns a dictionary over the limits into an error with the caller's message; read errors pass
// through unchanged.
ModelResult<Dict> require_dict(ByteReader& reader, const char* message) {
  std::optional<Dict> dict = BR_TRY(read_dict(reader));
  if (!dict) return base::Err(invalid_input(message));
  return std::move(*dict);
}

// The first pair wins when a key is repeated. The result points into `dict` and is valid only as
// long as it is.
const std::string* lookup(const Dict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

// C's atoi on a run of text, saturated to the 32-bit range instead of overflowing.
std::int32_t parse_int(std::string_view text) {
  // Leading white space is skipped, one sign is accepted, and reading stops at the first character
  // that is not a digit: "12a" gives 12, and text without a number gives 0.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at 2^32 on each digit keeps the next multiplication by 10 within 64 bits, and is
    // still far enough out for the final clamp to saturate.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{1} << 32);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

// "x y z", split at single spaces; with fewer than three parts the last one stands for the missing ones.
std::array<std::int32_t, 3> parse_translation(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    parts.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  std::array<std::int32_t, 3> t{};
  // "7" gives (7, 7, 7) and "1 2" gives (1, 2, 2). Two spaces in a row make an empty part, which
  // reads as 0.
  for (std::size_t i = 0; i < 3; ++i) t[i] = parse_int(parts[std::min(i, parts.size() - 1)]);
  return t;
}

// A signed permutation of the three axes.
struct Rotation {
  // Row i of the matrix has its single non-zero entry in `column[i]`, and `negative[i]` says
  // whether that entry is -1.
  std::array<std::uint8_t, 3> column{0, 1, 2};
  std::array<bool, 3> negative{};

  static std::optional<Rotation> from_byte(std::uint8_t r) {
    // Bits 0-1 and 2-3 hold the columns of the first two rows, bits 4-6 the three signs. The third
    // column is the one left over, so 17 means columns 1, 0, 2 with the first row negated. A
    // column of 3 or a repeated one is no permutation and is refused.
    const std::uint8_t c0 = r & 3;
    const std::uint8_t c1 = (r >> 2) & 3;
    if (c0 > 2 || c1 > 2 || c0 == c1) return std::nullopt;
    return Rotation{{c0, c1, static_cast<std::uint8_t>(3 - c0 - c1)},
                    {(r >> 4 & 1) != 0, (r >> 5 & 1) != 0, (r >> 6 & 1) != 0}};
  }
  // this x child, as a matrix product.
  Rotation then(const Rotation& child) const {
    Rotation out;
    for (int i = 0; i < 3; ++i) {
      // Row i of the product takes the child's row named by this row's column, and two negative
      // signs cancel.
      out.column[i] = child.column[column[i]];
      out.negative[i] = negative[i] != child.negative[column[i]];
    }
    return out;
  }
  // Moves a child's translation into this frame: each component goes to the slot its row's column names, then the
  // negative rows are negated. This equals the matrix product except for the two cyclic permutations, where the
  // translation travels along the transposed permutation; files written so are read as their authors saw them.
  std::array<std::int64_t, 3> spread(const std::array<std::int32_t, 3>& v) const {
    std::array<std::int64_t, 3> out{};
    for (int i = 0; i < 3; ++i) out[column[i]] = v[i];
    for (int j = 0; j < 3; ++j) {
      if (negative[j]) out[j] = -out[j];
    }
    return out;
  }
};

// One scene graph node, whose kind decides which fields count: rotation and translation for a
// transform, `model` for a shape. Children are ids, not pointers, as they may not have been read
// yet.
struct Node {
  enum class Kind { transform, group, shape } kind = Kind::transform;
  std::vector<std::uint32_t> children;  // transform: one; group: any; shape: none
  Rotation rotation;
  std::array<std::int32_t, 3> translation{};
  std::uint32_t model = 0;
};

// A model as its chunks arrive: SIZE creates it, XYZI fills it. `keys` and `indices` run in
// parallel, one entry per record in file order.
struct PendingModel {
  std::array<std::uint32_t, 3> size{};
  bool has_voxels = false;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint8_t> indices;
};

// What the chunk walk collects. A model's position in `models` is the number that shapes use to
// refer to it.
struct Walk {
  std::vector<PendingModel> models;
  std::unordered_map<std::uint32_t, Node> nodes;
  std::optional<std::array<std::uint32_t, 256>> palette;  // raw RGBA records
};

ModelResult<void> add_node(Walk& walk, std::uint32_t id, Node node) {
  // emplace leaves the first node in place when the id is taken, and the false it reports becomes
  // the error.
  if (!walk.nodes.emplace(id, std::move(node)).second) {
    return base::Err(invalid_input("scene node id defined twice"));
  }
  return {};
}

ModelResult<void> read_transform(ByteReader& reader, Walk& walk) {
  const std::uint32_t id = BR_TRY(reader.u32());
  // The attributes are not used, but reading them is what moves the reader on to the child id.
  BR_TRY(require_dict(reader, "failed to read nTRN dictionary"));
  // The default kind is already transform, so it is not set here.
  Node node;
  node.children.push_back(BR_TRY(reader.u32()));
  const std::uint32_t reserved = BR_TRY(reader.u32());
  if (reserved != 0xFFFFFFFFu) return base::Err(invalid_input("unexpected values for reserved_id in nTRN chunk"));
  BR_TRY(reader.u32());  // layer
  const std::uint32_t frames = BR_TRY(reader.u32());
  if (frames == 0) return base::Err(invalid_input("must have at least 1 frame in nTRN chunk"));
  for (std::uint32_t f = 0; f < frames; ++f) {
    const Dict frame = BR_TRY(require_dict(reader, "failed to read nTRN keyframe dictionary"));
    // Later keyframes are read just to get past them; the model is placed as in its first frame.
    if (f != 0) continue;
    std::uint8_t r = kIdentityRotation;
    if (const std::string* text = lookup(frame, "_r")) r = static_cast<std::uint8_t>(parse_int(*text));
    const std::optional<Rotation> rotation = Rotation::from_byte(r);
    if (!rotation) return base::Err(invalid_input("invalid rotation in nTRN chunk"));
    node.rotation = *rotation;
    if (const std::string* text = lookup(frame, "_t")) node.translation = parse_translation(*text);
  }
  return add_node(walk, id, std::move(node));
}

ModelResult<void> read_group(ByteReader& reader, Walk& walk) {
  const std::uint32_t id = BR_TRY(reader.u32());
  BR_TRY(require_dict(reader, "failed to read nGRP dictionary"));
  const std::uint32_t count = BR_TRY(reader.u32());
  // Checked before the reserve below, so a false count in a small file cannot ask for gigabytes.
  if (!reader.has(std::uint64_t{count} * 4)) return base::Err(input_out_of_range());
  Node node;
  node.kind = Node::Kind::group;
  node.children.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) node.children.push_back(BR_TRY(reader.u32()));
  return add_node(walk, id, std::move(node));
}

ModelResult<void> read_shape(ByteReader& reader, Walk& walk) {
  const std::uint32_t id = BR_TRY(reader.u32());
  BR_TRY(require_dict(reader, "failed to read nSHP dictionary"));
  const std::uint32_t count = BR_TRY(reader.u32());
  if (count == 0) return base::Err(invalid_input("must have at least 1 frame in nSHP chunk"));
  Node node;
  node.kind = Node::Kind::shape;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t model = BR_TRY(reader.u32());
    // Only the first model of the shape is kept; the others are read to advance the reader.
    if (i == 0) node.model = model;
    BR_TRY(require_dict(reader, "failed to read nSHP keyframe dictionary"));
  }
  return add_node(walk, id, std::move(node));
}

ModelResult<void> read_voxels(ByteReader& reader, Walk& walk, std::uint32_t content) {
  // Each XYZI belongs to the latest SIZE, and a second one for the same model is refused.
  if (walk.models.empty() || walk.models.back().has_voxels) {
    return base::Err(invalid_input("expected a SIZE chunk before XYZI chunk"));
  }
  PendingModel& model = walk.models.back();
  if (model.size[0] == 0 || model.size[1] == 0 || model.size[2] == 0) {
    return base::Err(invalid_input("expected a SIZE chunk before XYZI chunk"));
  }
  model.has_voxels = true;
  const std::uint32_t count = BR_TRY(reader.u32());
  // Four bytes of the content were the count itself, so just the rest is skipped; content below 4
  // must not wrap around.
  if (count == 0) return reader.skip(content >= 4 ? content - 4 : 0);
  const std::span<const std::uint8_t> records = BR_TRY(reader.bytes(std::uint64_t{count} * 4));
  model.keys.reserve(count);
  model.indices.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* v = records.data() + 4 * i;
    // Later code builds array positions from these coordinates without checking them again.
    if (v[0] >= model.size[0] || v[1] >= model.size[1] || v[2] >= model.size[2]) {
      return base::Err(invalid_input("invalid data in XYZI chunk"));
    }
    // z goes in the highest byte, so ordering by key orders by z, then y, then x, which the row
    // table in VoxModelVoxels depends on.
    model.keys.push_back(std::uint32_t{v[0]} | std::uint32_t{v[1]} << 8 | std::uint32_t{v[2]} << 16);
    model.indices.push_back(v[3]);
  }
  return {};
}

ModelResult<void> read_chunk(ByteReader& reader, Walk& walk, std::uint32_t id, std::uint32_t content,
                             std::uint32_t children) {
  // The next header is read wherever a case leaves the reader, so a case for a new chunk has to
  // consume the chunk's content.
  switch (id) {
    case chunk_id("SIZE"): {
      if (content != 12 || children != 0) return base::Err(invalid_input("unexpected chunk size for SIZE chunk"));
      PendingModel model;
      for (std::uint32_t& s : model.size) s = BR_TRY(reader.u32());
      walk.models.push_back(std::move(model));
      return {};
    }
    case chunk_id("XYZI"):
      return read_voxels(reader, walk, content);
    case chunk_id("RGBA"): {
      if (content != 1024) return base::Err(invalid_input("unexpected chunk size for RGBA chunk"));
      const std::span<const std::uint8_t> records = BR_TRY(reader.bytes(1024));
      std::array<std::uint32_t, 256> palette{};
      for (std::size_t i = 0; i < 256; ++i) palette[i] = ByteReader::load_u32(records.data() + 4 * i);
      // A later RGBA chunk replaces an earlier one.
      walk.palette = palette;
      return {};
    }
    case chunk_id("nTRN"):
      return read_transform(reader, walk);
    case chunk_id("nGRP"):
      return read_group(reader, walk);
    case chunk_id("nSHP"):
      return read_shape(reader, walk);
    case chunk_id("LAYR"): {
      BR_TRY(reader.i32());
      BR_TRY(require_dict(reader, "failed to read dictionary in LAYR chunk"));
      if (BR_TRY(reader.i32()) != -1) return base::Err(invalid_input("unexpected value for reserved_id in LAYR chunk"));
      return {};
    }
    case chunk_id("MATL"): {
      BR_TRY(reader.i32());
      BR_TRY(require_dict(reader, "failed to read dictionary in MATL chunk"));
      return {};
    }
    case chunk_id("MATT"):
      if (content < 16) return base::Err(invalid_input("unexpected chunk size for MATT chunk"));
      return reader.skip(content);
    case chunk_id("IMAP"):
      if (content != 256) return base::Err(invalid_input("unexpected chunk size for IMAP chunk"));
      return reader.skip(256);
    default:
      // Unknown chunks are passed over unread; the walk's next header read finds a file that ends early.
      reader.seek(reader.position() + content);
      return {};
  }
}

ModelResult<Walk> walk_chunks(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  const std::uint32_t magic = BR_TRY(reader.u32());
  const std::uint32_t version = BR_TRY(reader.u32());
  if (magic != chunk_id("VOX ") || (version != 150 && version != 200)) {
    return base::Err(invalid_input("either bad magicavoxel header, or unsupported magicavoxel version"));
  }
  if (BR_TRY(reader.u32()) != chunk_id("MAIN")) {
    return base::Err(invalid_input("the first magicavoxel chunk must be the main chunk"));
  }
  BR_TRY(reader.u32());  // MAIN's own content is empty in every file and ignored
  const std::uint32_t main_children = BR_TRY(reader.u32());

  // The walk is flat: a chunk's children are met as the next chunks, the walk going on after its content.
  Walk walk;
  // Summed in 64 bits, since a children size near 2^32 would wrap and end the walk early.
  const std::uint64_t end = std::uint64_t{kMainChildrenStart} + main_children;
  // Stops once less than a whole chunk header fits before the end, so a few stray bytes there are
  // ignored.
  while (std::uint64_t{reader.position()} + kChunkHeader <= end) {
    const std::uint32_t id = BR_TRY(reader.u32());
    const std::uint32_t content = BR_TRY(reader.u32());
    const std::uint32_t children = BR_TRY(reader.u32());
    BR_TRY(read_chunk(reader, walk, id, content, children));
  }
  return walk;
}

// Colour words by colour index: entry c - 1 of the file's palette, or the standard palette; present voxels always
// have bits 24-31 set, so a black entry stays visible.
std::array<std::uint32_t, 256> colours_by_index(const Walk& walk) {
  // Entry 0 stays 0; the samplers treat index 0 as no voxel and never look it up.
  std::array<std::uint32_t, 256> colours{};
  for (std::uint32_t c = 1; c < 256; ++c) {
    // Indices are one ahead of the stored records: a voxel of index 1 takes record 0, and record
    // 255 is not used.
    const std::uint32_t entry = walk.palette ? (*walk.palette)[c - 1] : default_vox_colour(c);
    colours[c] = (entry & 0x00FFFFFFu) | 0xFF000000u;
  }
  return colours;
}

VoxModel decode_model(PendingModel& pending) {
  VoxModel model{pending.size, VoxModelVoxels(pending.size, pending.keys, pending.indices)};
  pending.keys = {};
  pending.indices = {};
  return model;
}

// The transform accumulated from node 0 down. Translations are summed in 64 bits because a chain
// of 32-bit ones may leave the range on the way and return; `place` checks the final position.
struct Frame {
  Rotation rotation;
  std::array<std::int64_t, 3> translation{};
};

ModelResult<VoxInstance> place(const VoxModel& model, std::uint32_t index, const Frame& frame) {
  VoxInstance instance;
  instance.model = index;
  instance.column = frame.rotation.column;
  instance.negative = frame.rotation.negative;
  for (int i = 0; i < 3; ++i) {
    // World axis i shows the model's axis `column[i]`, so the box takes that axis's size.
    const std::uint32_t e = model.size[frame.rotation.column[i]];
    // The translation marks the model's centre, and for odd sizes the rounding depends on the
    // sign: a size of 5 starts 2 below it, or 3 below when the axis is negated. Even sizes start
    // at half the size either way.
    const std::int64_t min = frame.translation[i] - (std::int64_t{e} + (frame.rotation.negative[i] ? 1 : 0)) / 2;
    if (min < std::numeric_limits<std::int32_t>::min() || min + e > std::numeric_limits<std::int32_t>::max()) {
      return base::Err(invalid_input("a model instance leaves the 32-bit coordinate range"));
    }
    instance.min[i] = static_cast<std::int32_t>(min);
    instance.extent[i] = e;
  }
  return instance;
}

// Depth first from node 0. Every node is reached at most once, so cycles and shared subtrees (which could multiply
// the instances far beyond the file's size) are refused.
ModelResult<std::vector<VoxInstance>> build_instances(const Walk& walk, const std::vector<VoxModel>& models) {
  std::vector<VoxInstance> instances;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::pair<std::uint32_t, Frame>> stack{{0, Frame{}}};
  while (!stack.empty()) {
    // Copied out, not referenced, because the entry is popped at once and later pushes reuse its
    // slot.
    auto [id, frame] = stack.back();
    stack.pop_back();
    const auto found = walk.nodes.find(id);
    if (found == walk.nodes.end()) return base::Err(invalid_input("scene graph refers to a missing node"));
    if (!visited.insert(id).second) return base::Err(invalid_input("scene graph reaches a node twice"));
    const Node& node = found->second;
    switch (node.kind) {
      case Node::Kind::transform: {
        // The node's translation is expressed in its parent's frame, so it is turned by the
        // parent's rotation and not by the node's own.
        const std::array<std::int64_t, 3> moved = frame.rotation.spread(node.translation);
        Frame child{frame.rotation.then(node.rotation), {}};
        for (int i = 0; i < 3; ++i) child.translation[i] = frame.translation[i] + moved[i];
        stack.emplace_back(node.children[0], child);
        break;
      }
      case Node::Kind::group:
        // Pushed in reverse so that the first child is popped first. Instances thus come out in
        // scene order, which decides who wins where they overlap.
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.emplace_back(*it, frame);
        break;
      case Node::Kind::shape:
        // Shapes may name a model whose chunk never came, and this check keeps the index below in
        // bounds.
        if (node.model >= models.size()) return base::Err(invalid_input("scene graph refers to a missing model"));
        instances.push_back(BR_TRY(place(models[node.model], node.model, frame)));
        break;
    }
  }
  return instances;
}

ModelResult<world::GvoxRegionRange> union_range(const std::vector<VoxInstance>& instances) {
  // Without this the start values of lo and hi would be subtracted from each other below and
  // overflow.
  if (instances.empty()) return base::Err(invalid_input("the scene graph places no model"));
  std::array<std::int64_t, 3> lo, hi;
  lo.fill(std::numeric_limits<std::int64_t>::max());
  hi.fill(std::numeric_limits<std::int64_t>::min());
  for (const VoxInstance& instance : instances) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min<std::int64_t>(lo[i], instance.min[i]);
      hi[i] = std::max<std::int64_t>(hi[i], std::int64_t{instance.min[i]} + instance.extent[i]);
    }
  }
  world::GvoxRegionRange range;
  for (int i = 0; i < 3; ++i) {
    range.offset[i] = static_cast<std::int32_t>(lo[i]);
    // `place` keeps both ends within 32 bits, so the difference is at most 2^32 - 1 and fits.
    range.extent[i] = static_cast<std::uint32_t>(hi[i] - lo[i]);
  }
  return range;
}

}  // namespace

// Chooses how to store a model's voxels: a dense byte array when the box is well filled, else a
// sorted list of the present voxels, with a row table if that is small enough. In each form the
// last record of a repeated position holds.
VoxModelVoxels::VoxModelVoxels(const std::array<std::uint32_t, 3>& size, std::span<const std::uint32_t> keys,
                               std::span<const std::uint8_t> indices) {
  if (keys.empty()) return;
  // Coordinates are bytes, so no model holds voxels beyond 256 per axis.
  for (int i = 0; i < 3; ++i) dense_size_[i] = std::min<std::uint32_t>(size[i], 256);
  const std::uint64_t volume = std::uint64_t{dense_size_[0]} * dense_size_[1] * dense_size_[2];
  // One byte per position costs no more than the records' own four bytes each.
  if (volume <= 4 * std::uint64_t{keys.size()}) {
    dense_.resize(volume);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::uint32_t x = keys[k] & 0xFF, y = (keys[k] >> 8) & 0xFF, z = keys[k] >> 16;
      // Writing in file order lets a later record overwrite an earlier one at the same position.
      dense_[(std::size_t{z} * dense_size_[1] + y) * dense_size_[0] + x] = indices[k];
    }
    return;
  }
  // Sorted by position, records of one position kept in file order, so the last of each run is the one that holds.
  std::vector<std::uint32_t> records(keys.size());
  // Packs z, y, x and the colour index into one word, from the high byte down.
  for (std::size_t k = 0; k < keys.size(); ++k) records[k] = keys[k] << 8 | indices[k];
  // Compares positions without the index byte; only a stable sort then leaves equal positions in
  // file order.
  std::stable_sort(records.begin(), records.end(), [](std::uint32_t a, std::uint32_t b) { return a >> 8 < b >> 8; });
  for (std::size_t k = 0; k < records.size(); ++k) {
    const bool last_of_position = k + 1 == records.size() || records[k + 1] >> 8 != records[k] >> 8;
    // A final index of 0 means the position is empty, so it is dropped, together with any earlier
    // record it replaces.
    if (last_of_position && (records[k] & 0xFF) != 0) sorted_.push_back(records[k]);
  }
  sorted_.shrink_to_fit();
  // A row table narrows each lookup to one row of at most 256 positions; it is kept only when it costs no more than
  // the voxels themselves.
  const std::size_t rows = std::size_t{dense_size_[1]} * dense_size_[2];
  if (rows > sorted_.size()) return;
  rows_.assign(rows + 1, 0);
  // A row is one pair of z and y. Its count goes into the next slot, so after the running sum row
  // r spans `rows_[r]` to `rows_[r + 1]`: with 16 rows per z layer, z = 2 and y = 3 is row 35,
  // counted in slot 36.
  for (const std::uint32_t record : sorted_) ++rows_[((record >> 24) * dense_size_[1] + ((record >> 16) & 0xFF)) + 1];
  for (std::size_t r = 0; r < rows; ++r) rows_[r + 1] += rows_[r];
}

std::uint8_t VoxInstance::sample(const std::vector<VoxModel>& models, const world::IVec3& p) const {
  std::array<std::uint32_t, 3> m{};
  for (int i = 0; i < 3; ++i) {
    // The unsigned difference wraps to a large value for positions below the box, so one
    // comparison covers both faces.
    const std::uint32_t d = static_cast<std::uint32_t>(p[i]) - static_cast<std::uint32_t>(min[i]);
    if (d >= extent[i]) return 0;
    // Undoes the rotation: the offset along world axis i goes to the model axis it came from,
    // counted from the far end if negated. With extent 5, offset 0 becomes 4.
    m[column[i]] = negative[i] ? extent[i] - 1 - d : d;
  }
  // Voxel coordinates are bytes: larger models hold nothing beyond 255.
  if (m[0] > 255 || m[1] > 255 || m[2] > 255) return 0;
  return models[model].voxels.find(m[0], m[1], m[2]);
}

bool VoxInstance::overlaps(const world::GvoxRegionRange& range) const {
  for (int i = 0; i < 3; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(min[i], range.offset[i]);
    const std::int64_t hi =
        std::min<std::int64_t>(std::int64_t{min[i]} + extent[i], std::int64_t{range.offset[i]} + range.extent[i]);
    // The intervals are half open, so boxes that merely touch, or have no extent, do not overlap.
    // The grid in ModelSampler needs this strictness.
    if (lo >= hi) return false;
  }
  return true;
}

std::uint32_t default_vox_colour(std::uint32_t index) {
  if (index == 0 || index > 255) return 0;
  std::uint32_t r = 0, g = 0, b = 0;
  if (index <= 215) {
    constexpr std::uint32_t kLevels[6] = {255, 204, 153, 102, 51, 0};
    // Indices 1 to 215 step through a 6 x 6 x 6 colour cube with blue changing fastest: index 8
    // gives j = 7, so red 255, green 204, blue 204. The cube's last entry, black, is left out.
    const std::uint32_t j = index - 1;
    r = kLevels[j / 36];
    g = kLevels[(j / 6) % 6];
    b = kLevels[j % 6];
  } else {
    constexpr std::uint32_t kRamp[10] = {238, 221, 187, 170, 136, 119, 85, 68, 34, 17};
    // The other 40 are four ramps of ten: red, green, blue, then grey. Index 216 is red 238 and
    // index 255 is grey 17.
    const std::uint32_t j = index - 216;
    const std::uint32_t v = kRamp[j % 10];
    const std::uint32_t group = j / 10;
    r = group == 0 || group == 3 ? v : 0;
    g = group == 1 || group == 3 ? v : 0;
    b = group == 2 || group == 3 ? v : 0;
  }
  return r | g << 8 | b << 16 | 0xFF000000u;
}

ModelResult<VoxScene> read_vox(std::span<const std::uint8_t> bytes) {
  Walk walk = BR_TRY(walk_chunks(bytes));
  // Past this point a file without nodes has at least one model, which the `models[0]` below
  // relies on.
  if (walk.nodes.empty() && walk.models.empty()) {
    return base::Err(ModelError{ModelErrorKind::parse_adapter,
                                "Somehow there were no scene nodes parsed from this model."});
  }
  VoxScene scene;
  scene.colours = colours_by_index(walk);
  scene.models.reserve(walk.models.size());
  // Models are decoded before any is placed, because placing needs their sizes.
  for (PendingModel& pending : walk.models) scene.models.push_back(decode_model(pending));

  if (walk.nodes.empty()) {
    // Without a scene graph only the first model is placed, untransformed.
    scene.instances.push_back(BR_TRY(place(scene.models[0], 0, Frame{})));
  } else {
    scene.instances = BR_TRY(build_instances(walk, scene.models));
  }
  // Also refuses a graph that has nodes but reaches no shape.
  scene.range = BR_TRY(union_range(scene.instances));
  return scene;
}

}  // namespace generation::map
