#pragma once
// Writing voxels sampled from an imported model into a brick tree. Positions are in box units (the units of the
// clip box); a model position is a box position shifted right by scale_shift (optionally with y and z swapped).
// A model is any callable model(const world::IVec3& model_position) -> base::Result<std::uint32_t, GvoxError>
// that gives the model's colour data word there (red bits 0-7, green 8-15, blue 16-23; 0 = no voxel). A model may
// also answer for whole boxes of model positions from lo to hi (inclusive) as sampling each of them would, where it
// can do so cheaply and no sample in the box fails (see SummarisesBoxes):
//   model.uniform_word(lo, hi) -> std::optional<std::uint32_t>: the word every position samples, or nothing;
//   model.all_solid(lo, hi) -> bool: true only when every position samples a word other than 0.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

#include <glm/vec3.hpp>

#include "base/fatal.h"
#include "base/result.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/packed_voxel.h"
#include "game/world/bounding_box.h"

namespace voxel::brick {

using SampleResult = base::Result<std::uint32_t, world::GvoxError>;
using WriteResult = base::Result<void, world::GvoxError>;

// Substance of every imported voxel.
inline constexpr std::uint32_t IMPORT_SUBSTANCE = 5;

struct ImportSettings {
  bool swap_yz = false;
  std::uint8_t scale_shift = 0;  // a model voxel covers 2^scale_shift box units per axis (0-5)
  std::uint8_t voxel_shift = 0;  // a tree voxel covers 2^voxel_shift box units per axis
};

inline world::IVec3 model_position(const world::IVec3& p, const ImportSettings& settings) {
  const int s = settings.scale_shift;
  return settings.swap_yz ? world::IVec3(p.x >> s, p.z >> s, p.y >> s) : world::IVec3(p.x >> s, p.y >> s, p.z >> s);
}

// 8-bit channels to the 4-bit colour field: floor(c / 17) per channel (only 255 reaches 15).
constexpr std::uint32_t import_color(std::uint32_t data) {
  return ((data & 0xFF) / 17) | (((data >> 8) & 0xFF) / 17) << 4 | (((data >> 16) & 0xFF) / 17) << 8;
}

namespace detail {

inline bool contains_wide(const world::IAxisAlignedBoundingBox& box, std::int64_t x, std::int64_t y, std::int64_t z) {
  return box.min.x <= x && box.min.y <= y && box.min.z <= z && x < box.max.x && y < box.max.y && z < box.max.z;
}

template <class Model>
base::Result<bool, world::GvoxError> is_solid(Model& model, const world::IVec3& p, const ImportSettings& settings) {
  SampleResult data = model(model_position(p, settings));
  if (!data) return base::Err(std::move(data).error());
  return *data != 0;
}

inline std::uint32_t import_voxel(std::uint32_t data, const std::optional<glm::vec3>& normal) {
  std::uint32_t voxel = import_color(data) | IMPORT_SUBSTANCE << PackedVoxel::kSubstanceShift;
  if (normal) voxel |= PackedVoxel::encode_normal(*normal) << PackedVoxel::kNormalShift | PackedVoxel::kNormalFlag;
  return voxel;
}

// The normal of a voxel whose faces f (in face order: -x, +x, -y, +y, -z, +z) are exposed where exposed[f] is set:
// per axis +1 toward an exposed + face, else -1 toward an exposed - face, else 0; nothing when no face is exposed.
inline std::optional<glm::vec3> exposed_normal(const bool exposed[6]) {
  if (std::none_of(exposed, exposed + 6, [](bool e) { return e; })) return std::nullopt;
  const auto axis_value = [&](int axis) { return exposed[2 * axis + 1] ? 1.0f : exposed[2 * axis] ? -1.0f : 0.0f; };
  return glm::vec3(axis_value(0), axis_value(1), axis_value(2));
}

}  // namespace detail

// The unnormalised outward direction of the exposed faces of the voxel at q, or nothing when every face is
// covered. A neighbour outside the clip box (or outside the 32-bit range) counts as empty.
template <class Model>
base::Result<std::optional<glm::vec3>, world::GvoxError> exposed_face_normal(Model& model, const world::IVec3& q,
                                                                             const world::IAxisAlignedBoundingBox& clip,
                                                                             const ImportSettings& settings) {
  const std::int64_t step = std::int64_t{1} << settings.voxel_shift;
  bool exposed[6];
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2;
    const std::int64_t d = (f & 1) ? step : -step;
    const std::int64_t x = q.x + (axis == 0 ? d : 0);
    const std::int64_t y = q.y + (axis == 1 ? d : 0);
    const std::int64_t z = q.z + (axis == 2 ? d : 0);
    exposed[f] = true;
    if (detail::contains_wide(clip, x, y, z)) {
      auto solid = detail::is_solid(
          model, world::IVec3(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)),
          settings);
      if (!solid) return base::Err(std::move(solid).error());
      exposed[f] = !*solid;
    }
  }
  return detail::exposed_normal(exposed);
}

namespace detail {

// The model's data word at q and, where it is not 0, the exposed-face normal there.
struct ModelSample {
  std::uint32_t data = 0;
  std::optional<glm::vec3> normal;
};

template <class Model>
base::Result<ModelSample, world::GvoxError> sample_with_faces(Model& model, const world::IVec3& q,
                                                              const world::IAxisAlignedBoundingBox& clip,
                                                              const ImportSettings& settings) {
  const std::uint32_t data = BR_TRY(model(model_position(q, settings)));
  if (data == 0) return ModelSample{};
  std::optional<glm::vec3> normal = BR_TRY(exposed_face_normal(model, q, clip, settings));
  return ModelSample{data, normal};
}

}  // namespace detail

// The imported voxel at box position q: 0 where the model has none, else its colour with substance 5 and, when a
// face is exposed, the face normal with bit 31.
template <class Model>
SampleResult sample_map_voxel(Model& model, const world::IVec3& q, const world::IAxisAlignedBoundingBox& clip,
                              const ImportSettings& settings) {
  const detail::ModelSample sample = BR_TRY(detail::sample_with_faces(model, q, clip, settings));
  if (sample.data == 0) return 0u;
  return detail::import_voxel(sample.data, sample.normal);
}

// As sample_map_voxel, but a surface voxel's normal points away from the solid part of the 5x5x5 neighbourhood
// (in box units) when that part is lopsided enough, which smooths the staircase of face normals.
template <class Model>
SampleResult sample_map_voxel_smoothed(Model& model, const world::IVec3& q, const world::IAxisAlignedBoundingBox& clip,
                                       const ImportSettings& settings) {
  const detail::ModelSample sample = BR_TRY(detail::sample_with_faces(model, q, clip, settings));
  if (sample.data == 0) return 0u;
  std::optional<glm::vec3> normal = sample.normal;
  if (normal) {
    constexpr std::int32_t kLow = std::numeric_limits<std::int32_t>::min() + 2;
    constexpr std::int32_t kHigh = std::numeric_limits<std::int32_t>::max() - 2;
    glm::vec3 p(0.0f);
    if (q.x >= kLow && q.y >= kLow && q.z >= kLow && q.x <= kHigh && q.y <= kHigh && q.z <= kHigh) {
      for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dz = -2; dz <= 2; ++dz) {
            auto solid = detail::is_solid(model, world::IVec3(q.x + dx, q.y + dy, q.z + dz), settings);
            if (!solid) return base::Err(std::move(solid).error());
            if (*solid) p += glm::vec3(static_cast<float>(-dx), static_cast<float>(-dy), static_cast<float>(-dz));
          }
        }
      }
    }
    if (p.x * p.x + p.y * p.y + p.z * p.z > 4.0f) normal = p;
  }
  return detail::import_voxel(sample.data, normal);
}

namespace detail {

// What a sampler may offer besides sampler(q), so that write_region need not visit every voxel (see
// MapRegionSampler below for the contracts).
template <class Sampler>
concept SamplesUniformCells = requires(Sampler& sampler, const world::IVec3& origin, std::uint32_t voxels) {
  { sampler.uniform_cell(origin, voxels) } -> std::same_as<std::optional<std::uint32_t>>;
};
template <class Model>
concept SummarisesBoxes = requires(Model& model, const world::IVec3& lo, const world::IVec3& hi) {
  { model.uniform_word(lo, hi) } -> std::same_as<std::optional<std::uint32_t>>;
  { model.all_solid(lo, hi) } -> std::same_as<bool>;
};
template <class Sampler>
concept SamplesBricks = requires(Sampler& sampler, const world::IVec3& origin, BrickVoxels& voxels) {
  { sampler.sample_brick(origin, voxels) } -> std::same_as<bool>;
};

}  // namespace detail

template <class Sampler>
WriteResult BrickTree::write_region(const BrickCursor& cursor, const world::IAxisAlignedBoundingBox& clip,
                                    const world::IVec3& origin, std::uint8_t voxel_shift, Sampler& sampler) {
  const unsigned exponent = 2u * cursor.level + 4u + voxel_shift;
  BR_ASSERT(exponent <= 30, "A brick-tree node must span fewer than 2^31 units.");
  const std::int32_t size = std::int32_t{1} << exponent;
  const world::IAxisAlignedBoundingBox node_box(origin, world::wrapping_add(origin, world::IVec3(size)));
  if (!node_box.overlaps(clip)) return {};
  if (cursor.index == 0 && nodes_.size() == 1 && free_head_ == NO_NODE) {
    reserve_nodes(max_nodes_for(clip, origin, voxel_shift));
  }

  const std::int32_t quarter = size / 4;
  for (unsigned i = 0; i < 64; ++i) {
    const world::IVec3 cell_origin(origin.x + static_cast<std::int32_t>(i & 3) * quarter,
                                   origin.y + static_cast<std::int32_t>((i >> 2) & 3) * quarter,
                                   origin.z + static_cast<std::int32_t>(i >> 4) * quarter);
    if constexpr (detail::SamplesUniformCells<Sampler>) {
      // A uniform cell that samples one word (without a normal) throughout stays uniform: no node is split off and
      // folded back, and none of its voxels is visited.
      if (!nodes_[cursor.index].has_child(i)) {
        if (const std::optional<std::uint32_t> word = sampler.uniform_cell(cell_origin, 4u << (2 * cursor.level))) {
          std::uint32_t& entry = nodes_[cursor.index].entries[i];
          entry = std::max(entry, *word);
          continue;
        }
      }
    }
    if (cursor.level == 0) {
      WriteResult written = write_region_brick(cursor, cell_origin, i, clip, voxel_shift, sampler);
      if (!written) return written;
      continue;
    }
    const BrickCursor child = nodes_[cursor.index].has_child(i) ? child_cursor(cursor, i) : split_cell(cursor, i);
    WriteResult written = write_region(child, clip, cell_origin, voxel_shift, sampler);
    collapse_node(child);
    if (!written) return written;
  }
  return {};
}

template <class Sampler>
WriteResult BrickTree::write_region_brick(const BrickCursor& cursor, const world::IVec3& brick_origin, unsigned i,
                                          const world::IAxisAlignedBoundingBox& clip, std::uint8_t voxel_shift,
                                          Sampler& sampler) {
  const world::IAxisAlignedBoundingBox brick_box(
      brick_origin, world::wrapping_add(brick_origin, world::IVec3(std::int32_t{4} << voxel_shift)));
  if (!brick_box.overlaps(clip)) return {};

  const BrickNode& node = nodes_[cursor.index];
  BrickVoxels voxels;
  if (node.has_child(i)) {
    BR_ASSERT(cursor.level == 0, "internal error: entered unreachable code");
    voxels = nodes_[child_index(node, cursor.index, i)].entries;
  } else {
    voxels.fill(node.entries[i]);
  }

  if constexpr (detail::SamplesBricks<Sampler>) {
    if (sampler.sample_brick(brick_origin, voxels)) {
      set_brick(cursor, i, voxels);
      return {};
    }
  }
  const bool inside = brick_box.intersect(clip) == brick_box;
  for (unsigned k = 0; k < 64; ++k) {
    const world::IVec3 q(brick_origin.x + static_cast<std::int32_t>((k & 3) << voxel_shift),
                         brick_origin.y + static_cast<std::int32_t>(((k >> 2) & 3) << voxel_shift),
                         brick_origin.z + static_cast<std::int32_t>((k >> 4) << voxel_shift));
    if (!inside && !clip.contains(q)) continue;
    SampleResult sample = sampler(q);
    if (!sample) return base::Err(std::move(sample).error());
    voxels[k] = std::max(voxels[k], *sample);
  }
  set_brick(cursor, i, voxels);
  return {};
}

// The voxel sampler of a model region write (sample_map_voxel, or sample_map_voxel_smoothed when `smoothed`), which
// also answers for whole cells and bricks at once where that gives the same voxels for fewer model samples: a
// scaled model voxel covers up to 32^3 tree voxels that all sample the same word, a model that answers for whole
// boxes finds cells of ground or air at any scale, and a brick's 64 voxels and their neighbours share model voxels.
// Each answer equals what sampling every voxel would give; where it cannot be given cheaply, or one of its samples
// fails, write_region falls back to sampling voxel by voxel, which meets the error in its own order.
template <class Model>
class MapRegionSampler {
 public:
  MapRegionSampler(Model& model, const world::IAxisAlignedBoundingBox& clip, const ImportSettings& settings,
                   bool smoothed)
      : model_(model), clip_(clip), settings_(settings), smoothed_(smoothed) {
    for (unsigned faces = 1; faces < 64; ++faces) {
      bool exposed[6];
      for (int f = 0; f < 6; ++f) exposed[f] = ((faces >> f) & 1) != 0;
      normal_bits_[faces] = PackedVoxel::encode_normal(*detail::exposed_normal(exposed)) << PackedVoxel::kNormalShift |
                            PackedVoxel::kNormalFlag;
    }
  }

  SampleResult operator()(const world::IVec3& q) {
    return smoothed_ ? sample_map_voxel_smoothed(model_, q, clip_, settings_)
                     : sample_map_voxel(model_, q, clip_, settings_);
  }

  // The word every voxel of the cube of `voxels` tree voxels per axis whose minimum corner is `origin` samples
  // inside the clip box: 0 when the model has no voxel anywhere in it (whatever the clip box), or a solid model
  // voxel's word without a normal when the whole cube and its six neighbour layers lie inside the clip box and
  // every model voxel they reach is solid. Nothing otherwise, and, unless the model answers for whole boxes, always
  // nothing when a tree voxel is as large as a model voxel (checking would cost as many samples as the voxels
  // themselves).
  std::optional<std::uint32_t> uniform_cell(const world::IVec3& origin, std::uint32_t voxels) {
    // Where the cube reaches more model voxels than a few samples settle, a model that answers for whole boxes
    // still can.
    const auto too_many = [&]() -> std::optional<std::uint32_t> {
      if constexpr (detail::SummarisesBoxes<Model>) return uniform_box(origin, voxels);
      return std::nullopt;
    };
    const int s = settings_.scale_shift;
    if (settings_.voxel_shift >= s) return too_many();
    const std::int64_t step = std::int64_t{1} << settings_.voxel_shift;
    std::int64_t first[3], last[3], lo[3], hi[3];  // tree voxel positions in box units; model voxels per box axis
    for (int a = 0; a < 3; ++a) {
      first[a] = origin[a];
      last[a] = first[a] + (std::int64_t{voxels} - 1) * step;
      if (last[a] > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
      lo[a] = first[a] >> s;
      hi[a] = last[a] >> s;
      if (hi[a] - lo[a] > 1) return too_many();  // at most 2 x 2 x 2 model voxels, and their neighbours
    }
    std::optional<std::uint32_t> word;
    const bool same = each_model_voxel(lo, hi, [&](std::uint32_t data) {
      if (!word) word = data;
      return data == *word;
    });
    if (!same) return std::nullopt;
    if (*word == 0) return 0u;
    for (int a = 0; a < 3; ++a) {
      if (first[a] - step < clip_.min[a] || last[a] + step >= clip_.max[a]) return std::nullopt;
    }
    const auto solid = [](std::uint32_t data) { return data != 0; };
    for (int a = 0; a < 3; ++a) {
      for (const std::int64_t n : {(first[a] - step) >> s, (last[a] + step) >> s}) {
        if (n >= lo[a] && n <= hi[a]) continue;  // the neighbour layer lies in the cube's own model voxels
        std::int64_t layer_lo[3] = {lo[0], lo[1], lo[2]}, layer_hi[3] = {hi[0], hi[1], hi[2]};
        layer_lo[a] = layer_hi[a] = n;
        if (!each_model_voxel(layer_lo, layer_hi, solid)) return std::nullopt;
      }
    }
    return detail::import_voxel(*word, std::nullopt);
  }

  // Merges into `voxels` what sampling each voxel of the brick whose minimum corner is `origin` gives inside the
  // clip box, sampling each model voxel that the brick's voxels and their neighbours reach once (a voxel's
  // neighbours are mostly the brick's own voxels, or share their model voxels). False, with `voxels` untouched, when
  // a sample failed, and always for the smoothed sampler (whose neighbourhood is larger).
  bool sample_brick(const world::IVec3& origin, BrickVoxels& voxels) {
    if (smoothed_) return false;
    return settings_.voxel_shift < settings_.scale_shift ? sample_brick_of<4>(origin, voxels)
                                                         : sample_brick_of<6>(origin, voxels);
  }

 private:
  // sample_brick where the six positions per axis reach at most `kCoordinates` model coordinates each.
  template <int kCoordinates>
  bool sample_brick_of(const world::IVec3& origin, BrickVoxels& voxels) {
    const int s = settings_.scale_shift;
    const std::int64_t step = std::int64_t{1} << settings_.voxel_shift;
    // Per axis, the six positions from one voxel before the brick to one after it (j = 0 to 5, the brick's own at
    // 1 to 4): inside the clip box or not, and which of the distinct model coordinates they reach (six when a tree
    // voxel is as large as a model voxel, fewer when a model voxel spans several).
    bool inside[3][6];
    std::uint8_t slot[3][6];
    std::int32_t coordinate[3][kCoordinates];
    bool single = true;  // the brick's own voxels lie in one model voxel
    int any_inside[3];   // a j of the brick's own inside the clip box, or 0
    for (int a = 0; a < 3; ++a) {
      std::uint8_t count = 0;
      any_inside[a] = 0;
      for (int j = 0; j < 6; ++j) {
        const std::int64_t x = origin[a] + (j - 1) * step;
        inside[a][j] = clip_.min[a] <= x && x < clip_.max[a];
        const auto m = static_cast<std::int32_t>(x >> s);
        if (j == 0 || m != coordinate[a][count - 1]) coordinate[a][count++] = m;
        slot[a][j] = static_cast<std::uint8_t>(count - 1);
        if (j >= 1 && j <= 4 && inside[a][j] && any_inside[a] == 0) any_inside[a] = j;
      }
      single = single && slot[a][1] == slot[a][4];
    }
    if (any_inside[0] == 0 || any_inside[1] == 0 || any_inside[2] == 0) return true;  // no voxel to write

    constexpr int kEntries = kCoordinates * kCoordinates * kCoordinates;
    std::uint32_t data[kEntries];
    bool known[kEntries] = {};
    bool failed = false;
    // Asked only for positions inside the clip box: the model voxels that sampling voxel by voxel reads.
    const auto at = [&](int j0, int j1, int j2) -> std::uint32_t {
      const int c = (slot[2][j2] * kCoordinates + slot[1][j1]) * kCoordinates + slot[0][j0];
      if (!known[c]) {
        const world::IVec3 m(coordinate[0][slot[0][j0]], coordinate[1][slot[1][j1]], coordinate[2][slot[2][j2]]);
        SampleResult sample = model_(in_model(m));
        if (!sample) {
          failed = true;
          return 0;
        }
        data[c] = *sample;
        known[c] = true;
      }
      return data[c];
    };
    // Whether face f of a voxel whose index along the face's axis is j, and whose other indices are `at_j`'s, is
    // exposed: its neighbour lies outside the clip box or in an empty model voxel.
    const auto exposed = [&](int f, int j, const int at_j[3]) {
      const int a = f / 2;
      int n[3] = {at_j[0], at_j[1], at_j[2]};
      n[a] = j + ((f & 1) ? 1 : -1);
      return !inside[a][n[a]] || at(n[0], n[1], n[2]) == 0;
    };

    BrickVoxels out = voxels;
    if (single) {
      // One word for the whole brick, and each face's exposure depends on the voxel's index along its axis alone.
      const std::uint32_t word = at(any_inside[0], any_inside[1], any_inside[2]);
      if (failed) return false;
      if (word == 0) return true;
      unsigned faces[3][6] = {};  // per axis and index, the exposed faces of that axis
      for (int f = 0; f < 6; ++f) {
        for (int j = 1; j <= 4; ++j) {
          if (exposed(f, j, any_inside)) faces[f / 2][j] |= 1u << f;
        }
      }
      if (failed) return false;
      const std::uint32_t solid = detail::import_voxel(word, std::nullopt);
      for (unsigned k = 0; k < 64; ++k) {
        const unsigned x = (k & 3) + 1, y = ((k >> 2) & 3) + 1, z = (k >> 4) + 1;
        if (!inside[0][x] || !inside[1][y] || !inside[2][z]) continue;
        out[k] = std::max(out[k], solid | normal_bits_[faces[0][x] | faces[1][y] | faces[2][z]]);
      }
    } else {
      for (unsigned k = 0; k < 64 && !failed; ++k) {
        const int j[3] = {static_cast<int>(k & 3) + 1, static_cast<int>((k >> 2) & 3) + 1,
                          static_cast<int>(k >> 4) + 1};
        if (!inside[0][j[0]] || !inside[1][j[1]] || !inside[2][j[2]]) continue;
        const std::uint32_t word = at(j[0], j[1], j[2]);
        if (word == 0) continue;
        unsigned faces = 0;
        for (int f = 0; f < 6; ++f) {
          if (exposed(f, j[f / 2], j)) faces |= 1u << f;
        }
        out[k] = std::max(out[k], detail::import_voxel(word, std::nullopt) | normal_bits_[faces]);
      }
      if (failed) return false;
    }
    voxels = out;
    return true;
  }

  // uniform_cell for a model that answers for whole boxes: the model voxels the cube's voxels sample lie in one box
  // (all of it when a tree voxel is as large as a model voxel, a superset when larger), and so do those of each
  // neighbour layer.
  std::optional<std::uint32_t> uniform_box(const world::IVec3& origin, std::uint32_t voxels) {
    const int s = settings_.scale_shift;
    const std::int64_t step = std::int64_t{1} << settings_.voxel_shift;
    std::int64_t first[3], last[3];  // tree voxel positions in box units
    world::IVec3 lo, hi;             // the model voxels they reach, per box axis
    for (int a = 0; a < 3; ++a) {
      first[a] = origin[a];
      last[a] = first[a] + (std::int64_t{voxels} - 1) * step;
      if (last[a] > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
      lo[a] = static_cast<std::int32_t>(first[a] >> s);
      hi[a] = static_cast<std::int32_t>(last[a] >> s);
    }
    bool inside = true;  // the cube and its neighbour layers lie inside the clip box
    for (int a = 0; a < 3; ++a) {
      inside = inside && first[a] - step >= clip_.min[a] && last[a] + step < clip_.max[a];
    }
    if (!inside) {
      // Only a cube of empty model voxels can be answered here: a solid corner settles it for one sample.
      const SampleResult corner = model_(in_model(lo));
      if (!corner || *corner != 0) return std::nullopt;
    }
    const std::optional<std::uint32_t> word = model_.uniform_word(in_model(lo), in_model(hi));
    if (!word) return std::nullopt;
    if (*word == 0) return 0u;
    if (!inside) return std::nullopt;
    for (int a = 0; a < 3; ++a) {
      for (const std::int64_t n : {(first[a] - step) >> s, (last[a] + step) >> s}) {
        if (n >= lo[a] && n <= hi[a]) continue;  // the neighbour layer lies in the cube's own model voxels
        world::IVec3 layer_lo = lo, layer_hi = hi;
        layer_lo[a] = layer_hi[a] = static_cast<std::int32_t>(n);
        if (!model_.all_solid(in_model(layer_lo), in_model(layer_hi))) return std::nullopt;
      }
    }
    return detail::import_voxel(*word, std::nullopt);
  }

  // The model position of model voxel m counted along the box's axes.
  world::IVec3 in_model(const world::IVec3& m) const { return settings_.swap_yz ? world::IVec3(m.x, m.z, m.y) : m; }

  // Calls visit(data) for each model voxel from lo to hi (inclusive, per box axis) while it returns true; false
  // when a visit returned false or a sample failed.
  template <class Visit>
  bool each_model_voxel(const std::int64_t lo[3], const std::int64_t hi[3], Visit&& visit) {
    for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
      for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
          const world::IVec3 m(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
          SampleResult sample = model_(in_model(m));
          if (!sample || !visit(*sample)) return false;
        }
      }
    }
    return true;
  }

  Model& model_;
  world::IAxisAlignedBoundingBox clip_;
  ImportSettings settings_;
  bool smoothed_;
  std::array<std::uint32_t, 64> normal_bits_{};  // the normal field and flag of each set of exposed faces
};

// How a model region reaches the import: a range the library asks to have serialised (written with smoothed
// normals through the overlap grown by 2 units, so that the smoothing sees past the range's faces), or a region it
// has already loaded for a partial blit (written with face normals through the overlap itself).
enum class MapRegionKind { serialize_range, loaded_region };

// The write behind the import's adapter callbacks: the model region `range` is placed in the destination box (whose
// minimum minus `offset` is the tree's origin) and written into `tree`. A range outside the 32-bit coordinate range
// is an error value; a range that misses the destination box writes nothing.
template <class Model>
WriteResult write_map_region(BrickTree& tree, const world::GvoxRegionRange& range, MapRegionKind kind,
                             const world::IAxisAlignedBoundingBox& destination, const world::IVec3& offset,
                             const ImportSettings& settings, Model& model) {
  auto box = world::IAxisAlignedBoundingBox::from_gvox_region(range, settings.swap_yz, settings.scale_shift);
  if (!box) return base::Err(std::move(box).error());
  const world::IAxisAlignedBoundingBox overlap = box->intersect(destination);
  if (overlap.is_empty()) return {};
  const world::IVec3 origin(world::wrapping_sub(destination.min.x, offset.x),
                            world::wrapping_sub(destination.min.y, offset.y),
                            world::wrapping_sub(destination.min.z, offset.z));
  if (kind == MapRegionKind::loaded_region) {
    MapRegionSampler<Model> sampler(model, overlap, settings, false);
    return tree.write_region(ROOT_CURSOR, overlap, origin, settings.voxel_shift, sampler);
  }
  // Grown within the 32-bit range: beyond it there is nothing to write anyway.
  const auto grow = [](std::int32_t v, std::int32_t by) {
    const std::int64_t grown = std::int64_t{v} + by;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(grown, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  const world::IAxisAlignedBoundingBox clip(
      {grow(overlap.min.x, -2), grow(overlap.min.y, -2), grow(overlap.min.z, -2)},
      {grow(overlap.max.x, 2), grow(overlap.max.y, 2), grow(overlap.max.z, 2)});
  MapRegionSampler<Model> sampler(model, clip, settings, true);
  return tree.write_region(ROOT_CURSOR, clip, origin, settings.voxel_shift, sampler);
}

}  // namespace voxel::brick
