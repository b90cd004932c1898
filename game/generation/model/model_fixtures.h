#pragma once
// Model files for tests, fuzz seeds and benchmarks, built byte by byte from the formats' layouts: small chunk and
// dictionary writers for .vox, the column writer for .vxl, the header and cell writer for .gvox, and the reference
// files every reader test starts from (three.vox, scene.vox, tiny.vxl, tiny.gvox).

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "game/generation/model/model_error.h"

namespace generation::map {

// Readable test failures.
inline void PrintTo(const ModelError& error, std::ostream* out) { *out << display(error); }

}  // namespace generation::map

namespace generation::map::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_bytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// --- .vox ---------------------------------------------------------------------------------------------------------

inline Bytes chunk(const std::string& id, const Bytes& content, std::uint32_t children = 0) {
  Bytes out;
  put_text(out, id);
  put_u32(out, static_cast<std::uint32_t>(content.size()));
  put_u32(out, children);
  put_bytes(out, content);
  return out;
}

using Dict = std::vector<std::pair<std::string, std::string>>;

inline void put_dict(Bytes& out, const Dict& dict) {
  put_u32(out, static_cast<std::uint32_t>(dict.size()));
  for (const auto& [k, v] : dict) {
    put_u32(out, static_cast<std::uint32_t>(k.size()));
    put_text(out, k);
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    put_text(out, v);
  }
}

// "VOX ", the version, and MAIN holding the given children.
inline Bytes vox_file(const Bytes& children, std::uint32_t version = 150) {
  Bytes out;
  put_text(out, "VOX ");
  put_u32(out, version);
  put_text(out, "MAIN");
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(children.size()));
  put_bytes(out, children);
  return out;
}

inline Bytes size_chunk(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  Bytes content;
  put_u32(content, x);
  put_u32(content, y);
  put_u32(content, z);
  return chunk("SIZE", content);
}

inline Bytes xyzi_chunk(const std::vector<std::array<std::uint8_t, 4>>& voxels) {
  Bytes content;
  put_u32(content, static_cast<std::uint32_t>(voxels.size()));
  for (const auto& v : voxels) content.insert(content.end(), v.begin(), v.end());
  return chunk("XYZI", content);
}

// Palette records for colour indices 1..n, the rest zero.
inline Bytes rgba_chunk(const std::vector<std::uint32_t>& entries, std::uint32_t entry_255 = 0) {
  Bytes content;
  for (std::size_t i = 0; i < 256; ++i) put_u32(content, i < entries.size() ? entries[i] : 0);
  for (int i = 0; i < 4; ++i) content[254 * 4 + i] = static_cast<std::uint8_t>(entry_255 >> (8 * i));
  return chunk("RGBA", content);
}

inline Bytes transform_chunk(std::uint32_t id, std::uint32_t child, const Dict& frame, std::uint32_t layer = 0) {
  Bytes content;
  put_u32(content, id);
  put_dict(content, {});
  put_u32(content, child);
  put_u32(content, 0xFFFFFFFFu);
  put_u32(content, layer);
  put_u32(content, 1);
  put_dict(content, frame);
  return chunk("nTRN", content);
}

inline Bytes group_chunk(std::uint32_t id, const std::vector<std::uint32_t>& children) {
  Bytes content;
  put_u32(content, id);
  put_dict(content, {});
  put_u32(content, static_cast<std::uint32_t>(children.size()));
  for (std::uint32_t c : children) put_u32(content, c);
  return chunk("nGRP", content);
}

inline Bytes shape_chunk(std::uint32_t id, std::uint32_t model) {
  Bytes content;
  put_u32(content, id);
  put_dict(content, {});
  put_u32(content, 1);
  put_u32(content, model);
  put_dict(content, {});
  return chunk("nSHP", content);
}

// The 2 x 3 x 4 model: red at (0,0,0), green at (1,2,3), black (index 255) at (0,1,2).
inline Bytes three_model() {
  Bytes out = size_chunk(2, 3, 4);
  put_bytes(out, xyzi_chunk({{0, 0, 0, 1}, {1, 2, 3, 2}, {0, 1, 2, 255}}));
  return out;
}
inline Bytes three_palette() { return rgba_chunk({0xFF0000FFu, 0xFF00FF00u}, 0xFF000000u); }

// three.vox: 1108 bytes, one model, no scene graph.
inline Bytes three_vox() {
  Bytes children = three_model();
  put_bytes(children, three_palette());
  return vox_file(children);
}

// scene.vox: 1367 bytes; instance A moved by (10, 0, 0), instance B rotated (byte 17) and moved by (0, 0, 5).
inline Bytes scene_vox() {
  Bytes children = three_model();
  put_bytes(children, transform_chunk(0, 1, {}, 0xFFFFFFFFu));
  put_bytes(children, group_chunk(1, {2, 4}));
  put_bytes(children, transform_chunk(2, 3, {{"_t", "10 0 0"}}));
  put_bytes(children, shape_chunk(3, 0));
  put_bytes(children, transform_chunk(4, 5, {{"_r", "17"}, {"_t", "0 0 5"}}));
  put_bytes(children, shape_chunk(5, 0));
  put_bytes(children, three_palette());
  return vox_file(children, 200);
}

// A solid cube of `edge` voxels (edge <= 256) in one model, colour index 1 + (x + y + z) % 8, no scene graph.
inline Bytes cube_vox(std::uint32_t edge) {
  std::vector<std::array<std::uint8_t, 4>> voxels;
  voxels.reserve(std::size_t{edge} * edge * edge);
  for (std::uint32_t z = 0; z < edge; ++z) {
    for (std::uint32_t y = 0; y < edge; ++y) {
      for (std::uint32_t x = 0; x < edge; ++x) {
        voxels.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(z),
                          static_cast<std::uint8_t>(1 + (x + y + z) % 8)});
      }
    }
  }
  Bytes children = size_chunk(edge, edge, edge);
  put_bytes(children, xyzi_chunk(voxels));
  return vox_file(children);
}

// A hollow sphere one voxel thick in one 256^3 model, the kind of sparse model whose records fill little of its box.
inline Bytes sphere_shell_vox() {
  std::vector<std::array<std::uint8_t, 4>> voxels;
  for (int z = 0; z < 256; ++z) {
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const int d2 = (2 * x - 255) * (2 * x - 255) + (2 * y - 255) * (2 * y - 255) + (2 * z - 255) * (2 * z - 255);
        if (d2 < 250 * 250 && d2 >= 246 * 246) {
          voxels.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(z),
                            static_cast<std::uint8_t>(1 + (x + y + z) % 8)});
        }
      }
    }
  }
  Bytes children = size_chunk(256, 256, 256);
  put_bytes(children, xyzi_chunk(voxels));
  return vox_file(children);
}

// A scene of n x n instances of one 8^3 cube, 16 voxels apart on a grid in the x-y plane, centred near the origin.
inline Bytes instance_grid_vox(std::uint32_t n) {
  std::vector<std::array<std::uint8_t, 4>> voxels;
  for (std::uint8_t z = 0; z < 8; ++z) {
    for (std::uint8_t y = 0; y < 8; ++y) {
      for (std::uint8_t x = 0; x < 8; ++x) voxels.push_back({x, y, z, static_cast<std::uint8_t>(1 + (x + y + z) % 8)});
    }
  }
  Bytes children = size_chunk(8, 8, 8);
  put_bytes(children, xyzi_chunk(voxels));
  put_bytes(children, transform_chunk(0, 1, {}));
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t i = 0; i < n * n; ++i) nodes.push_back(2 + 2 * i);
  put_bytes(children, group_chunk(1, nodes));
  for (std::uint32_t i = 0; i < n * n; ++i) {
    const std::int32_t x = static_cast<std::int32_t>(16 * (i % n)) - static_cast<std::int32_t>(8 * n);
    const std::int32_t y = static_cast<std::int32_t>(16 * (i / n)) - static_cast<std::int32_t>(8 * n);
    const std::string move = std::to_string(x) + " " + std::to_string(y) + " 0";
    put_bytes(children, transform_chunk(2 + 2 * i, 3 + 2 * i, {{"_t", move}}));
    put_bytes(children, shape_chunk(3 + 2 * i, 0));
  }
  return vox_file(children, 200);
}

// --- .vxl ---------------------------------------------------------------------------------------------------------

// The default column: one coloured voxel at file height 63.
inline Bytes default_vxl_column() { return {0x00, 0x3F, 0x3F, 0x00, 0x80, 0x40, 0x20, 0x7F}; }

// 512 x 512 columns, x fastest; `column(x, y)` gives each column's bytes.
template <class Column>
Bytes vxl_file(Column column) {
  Bytes out;
  out.reserve(std::size_t{512} * 512 * 8 + 64);
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) put_bytes(out, column(x, y));
  }
  return out;
}

// tiny.vxl: 2,097,176 bytes; three special columns, the rest default.
inline Bytes tiny_vxl() {
  return vxl_file([](std::uint32_t x, std::uint32_t y) -> Bytes {
    if (x == 0 && y == 0) {
      return {0x04, 0x0A, 0x0B, 0x00, 0x11, 0x22, 0x33, 0x80, 0x44, 0x55, 0x66, 0x80,
              0x77, 0x88, 0x99, 0x80, 0x00, 0x28, 0x28, 0x1E, 0xAA, 0xBB, 0xCC, 0x80};
    }
    if (x == 1 && y == 0) return {0x00, 0x32, 0x32, 0x00, 0x00, 0x00, 0x00, 0x80};
    if (x == 5 && y == 2) {
      return {0x00, 0x14, 0x16, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    }
    return default_vxl_column();
  });
}

// Rolling terrain: each column a grass top run of 1-3 voxels at a height that varies with x and y, a dirt voxel
// at the bottom of the span above the water line, the kind of map players build.
inline Bytes terrain_vxl() {
  return vxl_file([](std::uint32_t x, std::uint32_t y) -> Bytes {
    const std::uint8_t top = static_cast<std::uint8_t>(20 + (x * 7 + y * 3) % 23 + ((x / 32 + y / 32) % 2) * 8);
    const std::uint8_t run = static_cast<std::uint8_t>(1 + (x + y) % 3);
    Bytes out{0x00, top, static_cast<std::uint8_t>(top + run - 1), 0x00};
    for (std::uint8_t i = 0; i < run; ++i) put_bytes(out, {0x20, static_cast<std::uint8_t>(0x90 + 8 * i), 0x30, 0x7F});
    return out;
  });
}

// Every column solid and coloured from the top of the map to its bottom (68 MB), each voxel's colour a mix of its
// position: the heaviest map the reader accepts, every model voxel solid.
inline Bytes full_column_vxl() {
  Bytes out;
  out.reserve(std::size_t{512} * 512 * (4 + 4 * 64));
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      put_bytes(out, {0x00, 0x00, 0x3F, 0x00});
      for (std::uint32_t z = 0; z < 64; ++z) {
        put_bytes(out, {static_cast<std::uint8_t>(x * 37 + z), static_cast<std::uint8_t>(y * 53 + z * 5),
                        static_cast<std::uint8_t>((x ^ y) * 11 + z * 3), 0x7F});
      }
    }
  }
  return out;
}

// Every column solid from the top of the map to its bottom in the fewest bytes (2 MiB, 8 a column): one span whose
// top run is the single voxel at file height 0, coloured by position, and the 63 voxels below it solid without a
// colour, so that the whole map is ground.
inline Bytes solid_column_vxl() {
  return vxl_file([](std::uint32_t x, std::uint32_t y) -> Bytes {
    return {0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(x * 37), static_cast<std::uint8_t>(y * 53),
            static_cast<std::uint8_t>((x ^ y) * 11), 0x7F};
  });
}

// --- .gvox --------------------------------------------------------------------------------------------------------

struct PaletteHeader {
  std::array<std::int32_t, 3> offset{};
  std::array<std::uint32_t, 3> extent{};
  std::uint32_t blob_size = 0;
  std::uint32_t channel_flags = 1;
  std::uint32_t channel_n = 1;
};

inline Bytes palette_file(const PaletteHeader& h, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells,
                          const Bytes& blob) {
  Bytes out{'g', 'v', 'p', 0};
  for (std::int32_t o : h.offset) put_u32(out, static_cast<std::uint32_t>(o));
  for (std::uint32_t e : h.extent) put_u32(out, e);
  put_u32(out, h.blob_size);
  put_u32(out, h.channel_flags);
  put_u32(out, h.channel_n);
  for (const auto& [variants, value] : cells) {
    put_u32(out, variants);
    put_u32(out, value);
  }
  put_bytes(out, blob);
  return out;
}

// tiny.gvox: 2328 bytes; a palette cell (3-bit indices), a uniform cell and a raw cell.
inline Bytes tiny_gvox() {
  Bytes blob;
  for (std::uint32_t word : {0x00000000u, 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu}) put_u32(blob, word);
  Bytes indices(196, 0);
  indices[1] = 0x01;
  indices[2] = 0x01;
  indices[78] = 0x08;
  indices[191] = 0x60;
  put_bytes(blob, indices);
  for (std::uint32_t i = 0; i < 512; ++i) put_u32(blob, 0x00A00000u + i);
  PaletteHeader header{{-8, 0, 2}, {24, 8, 8}, 2264, 1, 1};
  return palette_file(header, {{5, 0}, {1, 0xFF00FF00u}, {368, 216}}, blob);
}

}  // namespace generation::map::fixtures
