/*
 * Checks which row first_unmet_limit names by starting from an adapter that meets them all and
 * spoiling one or two rows per case. Each case works on a fresh copy, so nothing carries over to
 * the next.
 */
#include <gtest/gtest.h>

#include "game/hal/gpu/limits.h"

namespace hal::gpu {
namespace {

Limits generous() {
  Limits l = required_limits();
  l.max_storage_buffer_binding_size = 1u << 27;
  l.max_buffer_size = 1u << 30;
  return l;
}

TEST(Limits, FirstUnmetRowIsNamed) {
  EXPECT_EQ(first_unmet_limit(generous()), std::nullopt);

  struct Case {
    const char* name;
    void (*spoil)(Limits&);
    const char* unmet;
  };
  const Case cases[] = {
      {"small 2-D textures", [](Limits& l) { l.max_texture_dimension_2d = 4096; }, "maxTextureDimension2D"},
      {"coarse uniform offsets", [](Limits& l) { l.min_uniform_buffer_offset_alignment = 512; },
       "minUniformBufferOffsetAlignment"},
      {"coarse storage offsets", [](Limits& l) { l.min_storage_buffer_offset_alignment = 1024; },
       "minStorageBufferOffsetAlignment"},
      {"two unmet: the first wins",
       [](Limits& l) {
         // The later row is spoiled first on purpose: maxBindGroups must still be reported, which
         // shows that the fixed order of the rows decides and not the order in which the values
         // were changed.
         l.max_compute_workgroup_size_z = 32;
         l.max_bind_groups = 2;
       },
       "maxBindGroups"},
  };
  for (const Case& c : cases) {
    Limits limits = generous();
    c.spoil(limits);
    EXPECT_EQ(first_unmet_limit(limits), c.unmet) << c.name;
  }

  // Finer alignments than required are fine.
  Limits fine = generous();
  fine.min_uniform_buffer_offset_alignment = 16;
  EXPECT_EQ(first_unmet_limit(fine), std::nullopt);
}

}  // namespace
}  // namespace hal::gpu
