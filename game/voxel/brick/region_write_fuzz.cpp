// Model ranges and contents come from model files. Whatever they hold, building the range's box must not stop the
// program, and writing the model into a tree must keep the tree valid and give each voxel inside the clip box
// the larger of its old value and its sample, whether or not the model answers for whole boxes.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "game/voxel/brick/region_write.h"

namespace {

using voxel::brick::BrickTree;
using world::IVec3;
using Box = world::IAxisAlignedBoundingBox;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  template <class T>
  T take() {
    T value{};
    const std::size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

// A model that also answers for whole boxes of up to 4096 positions as sampling each would; for larger ones, or
// where a sample fails, it cannot tell.
template <class Model>
struct Boxes {
  Model& model;
  voxel::brick::SampleResult operator()(const IVec3& p) { return model(p); }
  std::optional<std::uint32_t> uniform_word(const IVec3& lo, const IVec3& hi) {
    std::optional<std::uint32_t> word;
    const bool same = each(lo, hi, [&](std::uint32_t data) {
      if (!word) word = data;
      return data == *word;
    });
    return same ? word : std::nullopt;
  }
  bool all_solid(const IVec3& lo, const IVec3& hi) {
    return each(lo, hi, [](std::uint32_t data) { return data != 0; });
  }
  template <class Visit>
  bool each(const IVec3& lo, const IVec3& hi, Visit visit) {
    std::int64_t positions = 1;
    for (int a = 0; a < 3; ++a) positions *= std::int64_t{hi[a]} - lo[a] + 1;
    if (positions > 4096) return false;
    for (std::int32_t z = lo.z; z <= hi.z; ++z) {
      for (std::int32_t y = lo.y; y <= hi.y; ++y) {
        for (std::int32_t x = lo.x; x <= hi.x; ++x) {
          const voxel::brick::SampleResult data = model(IVec3(x, y, z));
          if (!data || !visit(*data)) return false;
        }
      }
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  world::GvoxRegionRange range;
  for (auto& o : range.offset) o = in.take<std::int32_t>();
  for (auto& e : range.extent) e = in.take<std::uint32_t>();
  const std::uint8_t flags = in.take<std::uint8_t>();
  const voxel::brick::ImportSettings settings{(flags & 1) != 0, static_cast<std::uint8_t>((flags >> 1) % 6),
                                              static_cast<std::uint8_t>((flags >> 4) % 3)};
  const bool smoothed = (flags & 0x80) != 0;
  // Small ranges most of the time, so that the write below has something to do.
  if (flags & 0x40) {
    for (auto& o : range.offset) o %= 24;
    for (auto& e : range.extent) e %= 24;
  }

  // Every scale the model format can ask for, checked against exact 128-bit arithmetic.
  for (unsigned shift = 0; shift <= 33; ++shift) {
    const auto scaled = Box::from_gvox_region(range, settings.swap_yz, static_cast<std::uint8_t>(shift));
    const int axes[3] = {0, settings.swap_yz ? 2 : 1, settings.swap_yz ? 1 : 2};
    bool fits = shift <= 31;
    for (int a = 0; a < 3 && fits; ++a) {
      const __int128 min = static_cast<__int128>(range.offset[axes[a]]) << shift;
      const __int128 max = (static_cast<__int128>(range.offset[axes[a]]) + range.extent[axes[a]]) << shift;
      fits = min >= INT32_MIN && max <= INT32_MAX;
      if (fits && scaled && (scaled->min[a] != min || scaled->max[a] != max)) std::abort();
    }
    if (scaled.has_value() != fits) std::abort();
  }

  const auto box = Box::from_gvox_region(range, settings.swap_yz, settings.scale_shift);
  if (!box) {
    // The write refuses the same range with the same error, before it samples anything.
    auto never = [](const IVec3&) -> voxel::brick::SampleResult { std::abort(); };
    BrickTree tree;
    const auto refused = voxel::brick::write_map_region(tree, range, voxel::brick::MapRegionKind::loaded_region,
                                                        Box(), {0, 0, 0}, settings, never);
    if (refused || !(refused.error() == box.error())) std::abort();
    return 0;
  }

  const std::int32_t unit = 1 << settings.voxel_shift;
  const Box destination({0, 0, 0}, IVec3(40 * unit));
  const Box hit = box->intersect(destination);
  if (hit.is_empty()) return 0;
  const voxel::brick::MapRegionKind kind =
      smoothed ? voxel::brick::MapRegionKind::serialize_range : voxel::brick::MapRegionKind::loaded_region;
  const Box clip = smoothed ? Box(hit.min - IVec3(2), hit.max + IVec3(2)) : hit;

  std::vector<std::uint8_t> cells(in.data, in.data + in.size);
  if (cells.empty()) cells.push_back(1);
  // A read that fails at one model voxel, that of a tree voxel the input picks.
  bool may_fail = cells[0] == 0xEE;
  const IVec3 fail_at = voxel::brick::model_position(
      IVec3(cells[cells.size() / 2] % 40, cells[cells.size() - 1] % 40, cells[cells.size() / 3] % 40) * unit, settings);
  const auto model = [&](const IVec3& p) -> voxel::brick::SampleResult {
    if (may_fail && p == fail_at) return base::Err(world::GvoxError{-1, "read failed"});
    const std::uint32_t h = static_cast<std::uint32_t>(p.x) * 73856093u ^ static_cast<std::uint32_t>(p.y) * 19349663u ^
                            static_cast<std::uint32_t>(p.z) * 83492791u;
    const std::uint8_t c = cells[h % cells.size()];
    return c < 96 ? 0u : c * 0x010203u;
  };
  const auto sample = [&](const IVec3& q) {
    return smoothed ? voxel::brick::sample_map_voxel_smoothed(model, q, clip, settings)
                    : voxel::brick::sample_map_voxel(model, q, clip, settings);
  };

  BrickTree tree;
  const auto written = voxel::brick::write_map_region(tree, range, kind, destination, {0, 0, 0}, settings, model);
  if (const auto fault = voxel::brick::find_fault(tree)) std::abort();
  BrickTree boxed;
  Boxes<decltype(model)> boxes{model};
  const auto boxed_written =
      voxel::brick::write_map_region(boxed, range, kind, destination, {0, 0, 0}, settings, boxes);
  if (const auto fault = voxel::brick::find_fault(boxed)) std::abort();
  // The write answers whole cells and bricks where it can; sampling every voxel must give the same voxels, the same
  // error, and the same bricks stored before it.
  BrickTree reference;
  auto every_voxel = sample;
  const auto expected = reference.write_region(voxel::brick::ROOT_CURSOR, clip, {0, 0, 0}, settings.voxel_shift,
                                               every_voxel);
  if (written.has_value() != expected.has_value() || boxed_written.has_value() != expected.has_value()) std::abort();
  if (!written && !(written.error() == expected.error())) std::abort();
  if (!boxed_written && !(boxed_written.error() == expected.error())) std::abort();

  may_fail = false;
  for (std::int32_t x = 0; x < 44; ++x)
    for (std::int32_t y = 0; y < 44; ++y)
      for (std::int32_t z = 0; z < 44; ++z) {
        if (tree.voxel(x, y, z) != reference.voxel(x, y, z)) std::abort();
        if (boxed.voxel(x, y, z) != reference.voxel(x, y, z)) std::abort();
        if (!written) continue;
        const IVec3 q = IVec3(x, y, z) * unit;
        const std::uint32_t expected_voxel = clip.contains(q) ? *sample(q) : 0u;
        if (tree.voxel(x, y, z) != expected_voxel) std::abort();
      }
  return 0;
}
