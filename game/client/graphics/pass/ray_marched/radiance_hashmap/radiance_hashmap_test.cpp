#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/testing/radiance_kernels.h"

namespace graphics::pass::ray_marched {
namespace {

using graphics::testing::ComputeKernel;
using graphics::testing::GpuHarness;
using Key = std::array<std::uint32_t, 2>;

// --- CPU tables -------------------------------------------------------------------------------------------------

TEST(RadianceHashmapLayout, HeaderForBothHalves) {
  // c = 4.
  EXPECT_EQ(radiance_hashmap_layout(1, 2), (RadianceHashmapLayout{32, 40, 4, 12, 0, 3, 1, 28}));
  EXPECT_EQ(radiance_hashmap_layout(0, 2), (RadianceHashmapLayout{4, 12, 32, 40, 28, 3, 0, 0}));
  EXPECT_EQ(current_worklist_length_offset(1), 36u);
  EXPECT_EQ(current_worklist_length_offset(0), 32u);
}

TEST(RadianceHashmapLayout, SlotCountAndBufferSize) {
  struct Case {
    std::uint32_t width, height, log2;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {1, 1, 0, 96},
      {2, 1, 1, 152},
      {3, 3, 4, 40 + 56 * 16},
      {512, 512, 18, 40 + 56 * (1u << 18)},
      {1920, 1080, 21, 117'440'552},
      {32768, 65536, 31, 40 + 56 * (std::uint64_t{1} << 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(radiance_log2_capacity(c.width, c.height), c.log2);
    EXPECT_EQ(radiance_hashmap_size(c.log2), c.bytes);
  }
  EXPECT_DEATH(radiance_log2_capacity(65536, 32769), "argument of integer logarithm must be positive");
}

TEST(RadianceHashmapLayout, DispatchCountsAndStraightToSwapchain) {
  for (auto [entries, groups] : {std::pair{0u, 0u}, {1u, 1u}, {64u, 1u}, {65u, 2u}, {2'073'600u, 32'400u}})
    EXPECT_EQ(required_dispatch_count(entries), groups) << entries;
  EXPECT_TRUE(straight_to_swapchain(1600, 900, 1600, 900, false));
  EXPECT_FALSE(straight_to_swapchain(1600, 900, 1600, 900, true));
  EXPECT_FALSE(straight_to_swapchain(800, 450, 1600, 900, false));
  EXPECT_FALSE(straight_to_swapchain(1600, 899, 1600, 900, false));
}

// --- the map on the GPU -----------------------------------------------------------------------------------------

using testing::Insertion;
using testing::Lookup;

constexpr Key kKeyBits{0x80000000u, 0x80000000u};

Key key(std::uint32_t x, std::uint32_t y) { return {x | kKeyBits[0], y | kKeyBits[1]}; }

// The map of one render size, driven frame by frame as the renderer would: update (halves swap), the kernels that
// stand in for the passes, then the maintenance programs.
class MapFixture {
 public:
  MapFixture(GpuHarness& gpu, scene::RenderSize size)
      : gpu_(gpu),
        size_(size),
        map_(gpu.device(), gpu.queue(), size, VK_FORMAT_R8G8B8A8_SRGB),
        insert_(gpu.device(), kernels::radiance_insert_comp,
                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                 VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}),
        lookup_(gpu.device(), kernels::radiance_lookup_comp,
                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                 VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}) {}

  RadianceHashmapResources& map() { return map_; }
  std::uint32_t c() const { return 1u << map_.log2_capacity(); }
  RadianceHashmapLayout layout() const { return radiance_hashmap_layout(map_.half_flag(), map_.log2_capacity()); }

  void next_frame() { map_.update(gpu_.device(), gpu_.queue(), size_, {size_.width, size_.height}, true); }

  std::vector<std::uint32_t> insert(const std::vector<Insertion>& insertions) {
    const hal::gpu::Buffer input = gpu_.upload(std::as_bytes(std::span(insertions)));
    const hal::gpu::Buffer output =
        gpu_.device().create_buffer("Slots", 4 * insertions.size(), hal::gpu::kUsageStorage);
    gpu_.run(insert_, {{map_.hashmap_buffer()}, {input}, {output}},
             {static_cast<std::uint32_t>((insertions.size() + 63) / 64), 1, 1});
    return as_words(gpu_.read(output));
  }

  std::vector<Lookup> lookup(const std::vector<Key>& keys) {
    const hal::gpu::Buffer input = gpu_.upload(std::as_bytes(std::span(keys)));
    const hal::gpu::Buffer output =
        gpu_.device().create_buffer("Lookups", sizeof(Lookup) * keys.size(), hal::gpu::kUsageStorage);
    gpu_.run(lookup_, {{map_.hashmap_buffer()}, {input}, {output}},
             {static_cast<std::uint32_t>((keys.size() + 63) / 64), 1, 1});
    const std::vector<std::byte> bytes = gpu_.read(output);
    std::vector<Lookup> lookups(keys.size());
    std::memcpy(lookups.data(), bytes.data(), bytes.size());
    return lookups;
  }

  void maintain() { EXPECT_TRUE(testing::run_maintenance(gpu_, map_)) << "maintenance did not finish"; }
  // Records `record(encoder)`, submits and waits (bounded); false when the GPU did not finish.
  template <class Record>
  bool run(Record&& record) {
    hal::gpu::CommandEncoder encoder = gpu_.device().create_command_encoder("Radiance test");
    record(encoder);
    std::vector<hal::gpu::CommandBuffer> commands;
    commands.push_back(encoder.finish());
    gpu_.queue().submit(std::move(commands));
    return gpu_.device().wait_idle(std::chrono::seconds(60));
  }

  // The whole buffer, as words; data word i is at index 10 + i.
  std::vector<std::uint32_t> words() { return as_words(gpu_.read(map_.hashmap_buffer())); }
  std::vector<std::uint32_t> dispatch_words() { return as_words(gpu_.read(map_.dispatch_buffer())); }

  // Overwrites the four value words of a slot of the current half.
  void set_value(std::uint32_t slot, std::array<std::uint32_t, 4> value) {
    gpu_.queue().write_buffer(map_.hashmap_buffer(), 40 + 4 * (layout().value_offset + 4 * slot),
                              std::as_bytes(std::span(value)));
  }

  static std::vector<std::uint32_t> as_words(const std::vector<std::byte>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }

 private:
  GpuHarness& gpu_;
  scene::RenderSize size_;
  RadianceHashmapResources map_;
  ComputeKernel insert_;
  ComputeKernel lookup_;
};

constexpr std::uint32_t kData = 10;  // the first data word, in words from the buffer's start

TEST(RadianceHashmapGpu, ConstructionWritesTheHeaderOfHalfB) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {4, 4});
  const std::vector<std::uint32_t> words = fixture.words();
  ASSERT_EQ(words.size() * 4, radiance_hashmap_size(4));
  RadianceHashmapLayout header;
  std::memcpy(&header, words.data(), sizeof(header));
  EXPECT_EQ(header, radiance_hashmap_layout(1, 4));
  EXPECT_EQ(words[9], 0u);
  EXPECT_EQ(fixture.map().half_flag(), 1u);
}

TEST(RadianceHashmapGpu, OneKeyFromManyInvocationsTakesOneSlotAndOneEntry) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {16, 16});
  fixture.next_frame();  // half A current
  const Key k = key(0x123, 0x4567);
  const std::vector<std::uint32_t> slots = fixture.insert(std::vector<Insertion>(256, Insertion{k}));
  const std::uint32_t expected = hash_key(k) & (fixture.c() - 1);
  for (std::uint32_t slot : slots) EXPECT_EQ(slot, expected);
  const std::vector<std::uint32_t> words = fixture.words();
  const RadianceHashmapLayout layout = fixture.layout();
  EXPECT_EQ(words[8], 1u) << "one work-list entry";
  EXPECT_EQ(words[kData + layout.worklist_offset], expected);
  EXPECT_EQ(words[kData + layout.key_offset + 2 * expected], k[0]);
  EXPECT_EQ(words[kData + layout.key_offset + 2 * expected + 1], k[1]);
}

// Keys whose hash lands on `slot` of a map with `c` slots.
std::vector<Key> colliding_keys(std::uint32_t c, std::uint32_t slot, std::size_t count) {
  std::vector<Key> keys;
  for (std::uint32_t x = 0; keys.size() < count; ++x)
    if ((hash_key(key(x, 7)) & (c - 1)) == slot) keys.push_back(key(x, 7));
  return keys;
}

TEST(RadianceHashmapGpu, CollidingKeysProbeOnWithWrapAroundAndAreFoundNextFrame) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {4, 4});
  const std::uint32_t c = fixture.c();
  const std::vector<Key> keys = colliding_keys(c, c - 1, 3);
  fixture.next_frame();
  // One after another, so the probe order is fixed: the last slot, then slots 0 and 1 after the wrap.
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    slots.push_back(fixture.insert({{keys[i]}})[0]);
    EXPECT_EQ(slots.back(), (c - 1 + i) % c) << i;
  }
  fixture.maintain();
  // This frame's samples come after the maintenance, as the lighting passes add them.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Insertion sample{keys[i], 1, 0, {float(i + 1), 0, 0, 0}};
    EXPECT_EQ(fixture.insert({sample})[0], slots[i]) << "a key found again keeps its slot";
  }
  fixture.next_frame();  // the keys are in the previous half now
  const std::vector<Lookup> found = fixture.lookup({keys[2], keys[0], key(999, 999)});
  EXPECT_EQ(found[0].previous[0], 3.0f);
  EXPECT_EQ(found[0].previous[3], 1.0f);
  EXPECT_EQ(found[1].previous[0], 1.0f);
  for (float v : found[2].previous) EXPECT_EQ(v, 0.0f) << "an absent key reads zero";
}

// One run of colliding keys longer than the probe limit, as a nearly full map builds: carrying radiance over probes
// at most kMaxRadianceProbes slots per key, so exactly that many of the run find last frame's value and the rest
// start at zero, as newly seen cells do.
TEST(RadianceHashmapGpu, CarryingOverStopsAfterTheProbeLimit) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {32, 16});
  const std::uint32_t c = fixture.c();
  ASSERT_GT(c, kMaxRadianceProbes + 100);
  const std::vector<Key> keys = colliding_keys(c, 5, kMaxRadianceProbes + 100);
  std::vector<Insertion> insertions;
  std::vector<Insertion> samples;
  for (const Key& k : keys) {
    insertions.push_back({k});
    samples.push_back({k, 1, 0, {1.0f, 1.0f, 1.0f, 0}});
  }
  fixture.next_frame();
  fixture.insert(insertions);
  fixture.maintain();
  fixture.insert(samples);
  fixture.next_frame();
  const std::vector<std::uint32_t> slots = fixture.insert(insertions);
  fixture.maintain();
  const std::vector<std::uint32_t> words = fixture.words();
  std::uint32_t carried = 0;
  for (std::uint32_t slot : slots) {
    const std::uint32_t count = words[kData + fixture.layout().value_offset + 4 * slot + 3];
    EXPECT_TRUE(count == 0 || count == static_cast<std::uint32_t>(2048 * 0.93f)) << count;
    carried += count != 0;
  }
  EXPECT_EQ(carried, kMaxRadianceProbes);
}

TEST(RadianceHashmapGpu, EncodingSaturates) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {2, 2});
  fixture.next_frame();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t slot = fixture.insert({Insertion{key(1, 1), 1, 0, {-1.0f, nan, 1e30f, 0}},
                                             Insertion{key(1, 1), 1, 0, {0.5f, 0.25f, 0.0f, 0}}})[0];
  const std::vector<std::uint32_t> words = fixture.words();
  const std::uint32_t at = kData + fixture.layout().value_offset + 4 * slot;
  EXPECT_EQ(words[at], 1024u);                   // 0 + 0.5 x 2048
  EXPECT_EQ(words[at + 1], 512u);                // NaN gives 0
  EXPECT_EQ(words[at + 2], 4294967040u);         // the largest word below 2^32 that a float reaches
  EXPECT_EQ(words[at + 3], 2 * ACCUMULATOR_DIVISOR);
}

// Many workgroups add to one slot at once (each add may land between another's wrapped add and its raise to the
// top): sums that fit end exact, the others at the largest word, and the programs that read the words next frame
// take a saturated slot as a finite value.
TEST(RadianceHashmapGpu, ConcurrentAddsSaturateExactlyAndSaturatedSlotsReadFinite) {
  constexpr std::uint32_t kMax = 0xFFFF'FFFFu;
  constexpr std::uint32_t kSamples = 8192;  // 128 workgroups
  // Per sample: 1024, 512 and 2048 units of colour and 2048 of count; in all 2^23, 2^22, 2^24 and 2^24.
  const std::array<std::uint32_t, 4> total{1u << 23, 1u << 22, 1u << 24, 1u << 24};
  struct Case {
    const char* name;
    std::array<std::uint32_t, 4> start;
    std::array<std::uint32_t, 4> expected;
  };
  const Case cases[] = {
      {"sums that fit, one short of the top, on it and far below",
       {kMax - total[0] - 1, kMax - total[1], 7, kMax - total[3] - 5},
       {kMax - 1, kMax, 7 + total[2], kMax - 5}},
      {"sums one unit over, half over, far over and from the top",
       {kMax - total[0] + 1, kMax - total[1] / 2, kMax - 2048, kMax},
       {kMax, kMax, kMax, kMax}},
  };
  GpuHarness gpu;
  MapFixture fixture(gpu, {128, 64});
  fixture.next_frame();
  const Key k = key(21, 12);
  const std::uint32_t slot = fixture.insert({{k}})[0];
  const std::vector<Insertion> samples(kSamples, Insertion{k, 1, 0, {0.5f, 0.25f, 1.0f, 0}});
  auto value = [&](const std::vector<std::uint32_t>& words, std::uint32_t at) {
    return std::array<std::uint32_t, 4>{words[at], words[at + 1], words[at + 2], words[at + 3]};
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {  // other interleavings of the same adds
      SCOPED_TRACE(::testing::Message() << c.name << ", round " << round);
      fixture.set_value(slot, c.start);
      fixture.insert(samples);
      EXPECT_EQ(value(fixture.words(), kData + fixture.layout().value_offset + 4 * slot), c.expected);
    }
  }
  // Every word saturated: read as 2^32 / 2048 each; carried over with the count capped, so the mean stays 1.
  fixture.next_frame();
  const std::uint32_t again = fixture.insert({{k}})[0];
  const std::vector<Lookup> found = fixture.lookup({k});
  for (float v : found[0].previous) EXPECT_EQ(v, 2097152.0f);
  fixture.maintain();
  const std::array<std::uint32_t, 4> carried =
      value(fixture.words(), kData + fixture.layout().value_offset + 4 * again);
  for (std::uint32_t word : carried) EXPECT_NEAR(word, 2048.0 * 65536 * 0.93, 2048.0 * 0.01);
}

TEST(RadianceHashmapGpu, InitializeCarriesRadianceOverCappedAndDecayed) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {8, 8});
  const std::vector<Key> keys{key(1, 1), key(2, 2), key(3, 3)};
  std::vector<Insertion> insertions;
  for (const Key& k : keys) insertions.push_back({k});
  fixture.next_frame();
  const std::vector<std::uint32_t> slots = fixture.insert(insertions);
  fixture.maintain();
  fixture.set_value(slots[0], {2048u * 1000, 0, 0, 2048u * 100'000});  // 100,000 samples
  fixture.set_value(slots[1], {2048u * 10, 2048u * 20, 0, 2048u * 1'000});
  fixture.next_frame();
  // Visible again, with a key that was not visible last frame.
  const std::vector<std::uint32_t> again = fixture.insert({{keys[0]}, {keys[1]}, {key(4, 4)}});
  fixture.maintain();
  const std::vector<std::uint32_t> words = fixture.words();
  auto value = [&](std::uint32_t slot, int i) {
    return words[kData + fixture.layout().value_offset + 4 * slot + i];
  };
  const double capped = 65536.0 / 100'000.0;
  EXPECT_NEAR(value(again[0], 3), 2048.0 * 65536 * 0.93, 2048.0 * 0.01);
  EXPECT_NEAR(value(again[0], 0), 2048.0 * 1000 * capped * 0.93, 2048.0 * 0.01);
  EXPECT_NEAR(value(again[1], 3), 2048.0 * 1000 * 0.93, 2);
  EXPECT_NEAR(value(again[1], 1), 2048.0 * 20 * 0.93, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(value(again[2], i), 0u) << "a new cell starts at zero";
  // The previous half's keys are cleared, and only those its work list named.
  const RadianceHashmapLayout layout = fixture.layout();
  for (std::uint32_t slot : slots) {
    EXPECT_EQ(words[kData + layout.previous_key_offset + 2 * slot], 0u);
    EXPECT_EQ(words[kData + layout.previous_key_offset + 2 * slot + 1], 0u);
  }
  // Values of the previous half stay.
  EXPECT_EQ(words[kData + layout.previous_value_offset + 4 * slots[1] + 3], 2048u * 1'000);
}

TEST(RadianceHashmapGpu, ClearTouchesOnlyListedKeys) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {4, 4});
  fixture.next_frame();
  const std::uint32_t slot = fixture.insert({{key(5, 5)}})[0];
  fixture.maintain();
  fixture.next_frame();
  // A key word planted in the previous half outside its work list survives the clear.
  const std::uint32_t other = (slot + 1) % fixture.c();
  const RadianceHashmapLayout layout = fixture.layout();
  const std::array<std::uint32_t, 2> planted{0x80000001u, 0x80000002u};
  gpu.queue().write_buffer(fixture.map().hashmap_buffer(), 4 * (kData + layout.previous_key_offset + 2 * other),
                           std::as_bytes(std::span(planted)));
  fixture.maintain();
  const std::vector<std::uint32_t> words = fixture.words();
  EXPECT_EQ(words[kData + layout.previous_key_offset + 2 * slot], 0u);
  EXPECT_EQ(words[kData + layout.previous_key_offset + 2 * other], planted[0]);
  EXPECT_EQ(words[kData + layout.previous_key_offset + 2 * other + 1], planted[1]);
}

TEST(RadianceHashmapGpu, IndirectArgumentsCoverTheWorkLists) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {16, 16});
  for (std::uint32_t count : {65u, 130u, 0u, 64u}) {
    SCOPED_TRACE(count);
    fixture.next_frame();
    std::vector<Insertion> insertions;
    for (std::uint32_t i = 0; i < count; ++i) insertions.push_back({key(i, count)});
    if (!insertions.empty()) fixture.insert(insertions);
    fixture.maintain();
    const std::vector<std::uint32_t> arguments = fixture.dispatch_words();
    const std::vector<std::uint32_t> words = fixture.words();
    const std::uint32_t current = words[8 + fixture.map().half_flag()];
    const std::uint32_t previous = words[8 + (1 - fixture.map().half_flag())];
    EXPECT_EQ(current, count);
    EXPECT_EQ(arguments[4], required_dispatch_count(current));
    EXPECT_EQ(arguments[0], required_dispatch_count(previous));
    EXPECT_EQ(arguments[1], 1u);
    EXPECT_EQ(arguments[2], 1u);
    EXPECT_EQ(arguments[5], 1u);
    EXPECT_EQ(arguments[6], 1u);
  }
}

// Devices may refuse more than 65535 workgroups along one dimension: a work list past 64 times that (a render of
// more than about four million pixels) takes rows of workgroups, and every program over a list reaches every row.
TEST(RadianceHashmapGpu, LongWorkListsAreDispatchedInRowsWithinTheDeviceLimit) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {16, 16});
  fixture.next_frame();
  struct Case {
    std::uint32_t current, previous;
    std::array<std::uint32_t, 3> current_arguments, previous_arguments;
  };
  constexpr std::uint32_t kRow = 65535 * 64;
  for (const Case& c : {Case{kRow, kRow + 1, {65535, 1, 1}, {65535, 2, 1}},
                        Case{2 * kRow + 64, 8'294'400, {65535, 3, 1}, {65535, 2, 1}}}) {
    SCOPED_TRACE(c.current);
    // The sizing program reads only the lengths.
    std::array<std::uint32_t, 2> lengths{};
    lengths[fixture.map().half_flag()] = c.current;
    lengths[1 - fixture.map().half_flag()] = c.previous;
    gpu.queue().write_buffer(fixture.map().hashmap_buffer(), 32, std::as_bytes(std::span(lengths)));
    EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) {
      fixture.map().dispatch_indirect_pipeline().dispatch(encoder, {&fixture.map().dispatch_indirect_bind_group()},
                                                          1);
    }));
    const std::vector<std::uint32_t> arguments = fixture.dispatch_words();
    EXPECT_EQ((std::array{arguments[4], arguments[5], arguments[6]}), c.current_arguments);
    EXPECT_EQ((std::array{arguments[0], arguments[1], arguments[2]}), c.previous_arguments);
  }

  // 130 cells seen in two frames (no planted length left), the second frame's lists dispatched as three rows of one
  // workgroup.
  const std::array<std::uint32_t, 2> empty{};
  gpu.queue().write_buffer(fixture.map().hashmap_buffer(), 32, std::as_bytes(std::span(empty)));
  fixture.next_frame();
  std::vector<Insertion> insertions;
  for (std::uint32_t i = 0; i < 130; ++i) insertions.push_back({key(i, 7)});
  const std::vector<std::uint32_t> slots = fixture.insert(insertions);
  fixture.maintain();
  for (std::uint32_t slot : slots) fixture.set_value(slot, {2048, 2048, 2048, 2048});  // one sample
  fixture.next_frame();
  fixture.insert(insertions);
  const std::array<std::uint32_t, 8> rows{1, 3, 1, 0, 1, 3, 1, 0};
  gpu.queue().write_buffer(fixture.map().dispatch_buffer(), 0, std::as_bytes(std::span(rows)));
  EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) {
    const RadianceHashmapResources& map = fixture.map();
    encoder.barrier();
    map.initialize_pipeline().dispatch_indirect(encoder, {&map.update_bind_group()}, map.dispatch_buffer(), 16);
    encoder.barrier();
    map.clear_pipeline().dispatch_indirect(encoder, {&map.update_bind_group()}, map.dispatch_buffer(), 0);
  }));
  const std::vector<std::uint32_t> words = fixture.words();
  const RadianceHashmapLayout layout = fixture.layout();
  constexpr std::uint32_t kData = 10;
  std::uint32_t carried = 0, cleared = 0;
  for (std::uint32_t i = 0; i < 130; ++i) {
    const std::uint32_t slot = words[kData + layout.worklist_offset + i];
    carried += words[kData + layout.value_offset + 4 * slot + 3] == 1904;  // 0.93 of one sample, truncated
    const std::uint32_t previous_slot = words[kData + layout.previous_worklist_offset + i];
    cleared += words[kData + layout.previous_key_offset + 2 * previous_slot] == 0 &&
               words[kData + layout.previous_key_offset + 2 * previous_slot + 1] == 0;
  }
  EXPECT_EQ(carried, 130u);
  EXPECT_EQ(cleared, 130u);
}

TEST(RadianceHashmapGpu, WorkListReadsPastItsEndGiveNoSlot) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {4, 4});
  fixture.next_frame();
  const std::vector<std::uint32_t> slots = fixture.insert({{key(1, 2)}, {key(3, 4)}});
  const std::vector<Lookup> lookups = fixture.lookup({key(0, 0), key(0, 0), key(0, 0)});
  EXPECT_EQ(lookups[0].worklist_slot, slots[0]);
  EXPECT_EQ(lookups[1].worklist_slot, slots[1]);
  EXPECT_EQ(lookups[2].worklist_slot, NONE_HASHMAP_INDEX);
  for (float v : lookups[2].current) EXPECT_EQ(v, 0.0f);
}

// A full previous half: every slot holds another key, so a lookup of an absent key finds no empty slot and must
// stop after c probes. A 1 x 1 render whose one cell changes every frame is that case, every frame.
TEST(RadianceHashmapGpu, ACellChangingEveryFrameOfAOnePixelRenderNeverHangs) {
  GpuHarness gpu;
  MapFixture fixture(gpu, {1, 1});
  ASSERT_EQ(fixture.c(), 1u);
  for (std::uint32_t frame = 0; frame < 10; ++frame) {
    fixture.next_frame();
    EXPECT_EQ(fixture.insert({{key(frame, frame)}})[0], 0u);
    fixture.set_value(0, {1, 1, 1, 1});  // stale words the initialize program must overwrite
    fixture.maintain();
    const std::vector<std::uint32_t> words = fixture.words();
    EXPECT_EQ(words[kData + fixture.layout().value_offset + 3], 0u) << "a new cell starts at zero";
  }
  // And a lookup into a full previous half of another key ends too.
  fixture.next_frame();
  fixture.insert({{key(50, 50)}});
  fixture.maintain();
  fixture.next_frame();
  const std::vector<Lookup> lookups = fixture.lookup({key(77, 77)});
  for (float v : lookups[0].previous) EXPECT_EQ(v, 0.0f);
}

// --- the system in the frame phases -----------------------------------------------------------------------------

using graphics::testing::OffscreenFrameDriver;
using graphics::testing::OffscreenSurface;
using OffscreenCamera = scene::BasicCamera<OffscreenSurface>;
using OffscreenRadianceHashmap = BasicRadianceHashmap<OffscreenSurface>;

TEST(RadianceHashmapSystem, HalvesAlternateAndTargetsAreRecreatedOnlyInTheFrameOfASizeChange) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<OffscreenFrameDriver>(),
                framework::InstallSystem::of<OffscreenRadianceHashmap>());
  EXPECT_EQ(context.get<OffscreenRadianceHashmap>()->half_flag(), 1u);
  EXPECT_FALSE(context.get<OffscreenRadianceHashmap>()->targets_recreated());

  struct Frame {
    std::uint32_t window_width, window_height;
    bool antialiasing;
    std::uint8_t half_flag;
    bool recreated;
    bool straight;
  };
  // The camera's size is 1 x 1 until its first frame: the first frame brings the window's size.
  const Frame frames[] = {
      {32, 18, true, 0, true, false},  {32, 18, true, 1, false, false}, {32, 18, false, 0, false, true},
      {33, 18, false, 1, true, true},  {33, 18, false, 0, false, true}, {34, 20, true, 1, true, false},
  };
  hal::gpu::Buffer previous_map = context.get<OffscreenRadianceHashmap>()->hashmap_buffer();
  for (const Frame& f : frames) {
    SCOPED_TRACE(::testing::Message() << f.window_width << "x" << f.window_height);
    context.get_mut<OffscreenSurface>()->set_window_size(f.window_width, f.window_height);
    context.get_mut<hal::GraphicsSettings>()->get_mut().antialiasing = f.antialiasing;
    context.flush(timing::FrameTick{});
    auto map = context.get<OffscreenRadianceHashmap>();
    EXPECT_EQ(map->half_flag(), f.half_flag);
    EXPECT_EQ(map->targets_recreated(), f.recreated);
    EXPECT_EQ(map->straight_to_swapchain(), f.straight);
    EXPECT_EQ(map->primary_texture().width(), f.window_width);
    EXPECT_EQ(map->radiance_texture_a().width(), (f.window_width + 1) / 2);
    EXPECT_EQ(map->radiance_texture_b().height(), (f.window_height + 1) / 2);
    EXPECT_EQ(map->color_output_format(), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(map->hashmap_buffer() != previous_map, f.recreated) << "a new map exactly on a size change";
    EXPECT_EQ(map->hashmap_buffer().size(),
              radiance_hashmap_size(radiance_log2_capacity(f.window_width, f.window_height)));
    previous_map = map->hashmap_buffer();
  }
  // The header of the last frame reached the buffer ahead of its commands.
  const std::vector<std::uint32_t> words =
      MapFixture::as_words(gpu.read(context.get<OffscreenRadianceHashmap>()->hashmap_buffer()));
  RadianceHashmapLayout header;
  std::memcpy(&header, words.data(), sizeof(header));
  EXPECT_EQ(header, radiance_hashmap_layout(1, radiance_log2_capacity(34, 20)));
}

}  // namespace
}  // namespace graphics::pass::ray_marched
