/*
 * Tests the GPU layer mostly by round trip: known bytes go in through the queue, pass through
 * copies or growth, and are read back and compared. Seeded patterns tell one write from another,
 * so misplaced, stale or reordered data shows up as a mismatch. Other tests watch bookkeeping
 * instead, such as the command buffer count, allocator offsets and the lifetime of the device
 * core. The last test builds its own backend, because it has to look at the validation log after
 * everything is torn down.
 */
#include <algorithm>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/dynamic_buffer.h"
#include "game/hal/gpu/dynamic_texture.h"
#include "game/hal/gpu/testing/validated_gpu.h"

namespace hal::gpu {
namespace {

using testing::ValidatedGpu;

// Byte i is (i * 7 + seed) mod 256, so seed 1 starts 1, 8, 15. Seeds from 0 to 255 differ from
// each other at every position, which makes leftovers of another write visible.
std::vector<std::byte> pattern(std::size_t size, int seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<unsigned char>(i * 7 + seed));
  return bytes;
}

// A failed read is recorded here without ending the test, and the empty result then differs from
// any non-empty pattern.
std::vector<std::byte> read(ValidatedGpu& gpu, const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
  auto bytes = gpu.device().read_buffer(buffer, offset, size);
  EXPECT_TRUE(bytes) << (bytes ? "" : to_debug_string(bytes.error()));
  return bytes ? std::move(bytes).value() : std::vector<std::byte>{};
}

// An empty vector passes too, so where the length matters the tests check it separately.
bool all_zero(const std::vector<std::byte>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(Device, LavapipeMeetsTheRequiredLimits) {
  ValidatedGpu gpu;
  const Limits& limits = gpu.device().limits();
  EXPECT_EQ(first_unmet_limit(limits), std::nullopt);
  EXPECT_GE(limits.max_storage_buffer_binding_size, 1u << 20);
  // A storage binding lies within one buffer, so the buffer limit can't be the smaller of the two.
  EXPECT_GE(limits.max_buffer_size, limits.max_storage_buffer_binding_size);
}

TEST(Device, NewResourcesReadZero) {
  ValidatedGpu gpu;
  // Memory handed back by one resource is handed out again: earlier content must not show through.
  {
    Buffer dirty = gpu.device().create_buffer("Dirty", 1 << 16, kUsageStorage);
    gpu.queue().write_buffer(dirty, 0, pattern(1 << 16, 1));
    ASSERT_EQ(read(gpu, dirty, 0, 1 << 16), pattern(1 << 16, 1));
  }
  // Same size and usage as the dropped buffer, which gives the allocator good reason to hand out
  // the same memory.
  Buffer buffer = gpu.device().create_buffer("Fresh", 1 << 16, kUsageStorage);
  EXPECT_TRUE(all_zero(read(gpu, buffer, 0, 1 << 16)));

  // Vulkan clears depth images with another command than colour images, so the depth format takes
  // its own path to zero.
  for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT, VK_FORMAT_D32_SFLOAT}) {
    TextureDescriptor descriptor;
    descriptor.label = "Fresh";
    // Odd sides expose row padding: 7 * 5 texels of 4 bytes must come back as exactly 140 bytes.
    descriptor.width = 7;
    descriptor.height = 5;
    descriptor.format = format;
    descriptor.usage = kTextureBinding;
    Texture texture = gpu.device().create_texture(descriptor);
    auto texels = gpu.device().read_texture(texture);
    ASSERT_TRUE(texels);
    EXPECT_EQ(texels->size(), 7u * 5u * texel_size(format));
    EXPECT_TRUE(all_zero(*texels)) << format;
  }
}

// Writes and copies alternate on one source buffer. Each copy must see the writes made before its
// submit and none of those made after it.
TEST(Device, InterleavedWritesAndSubmitsLandInOrder) {
  ValidatedGpu gpu;
  Device& device = gpu.device();
  Queue queue = gpu.queue();
  Buffer source = device.create_buffer("Source", 4096, kUsageStorage);
  Buffer first_copy = device.create_buffer("First copy", 4096, kUsageStorage);
  Buffer second_copy = device.create_buffer("Second copy", 4096, kUsageStorage);

  auto copy_into = [&](const Buffer& target) {
    CommandEncoder encoder = device.create_command_encoder("Copy");
    encoder.copy_buffer_to_buffer(source, 0, target, 0, 4096);
    std::vector<CommandBuffer> commands;
    commands.push_back(encoder.finish());
    queue.submit(std::move(commands));
  };
  queue.write_buffer(source, 0, pattern(4096, 1));
  copy_into(first_copy);
  queue.write_buffer(source, 0, pattern(4096, 2));
  queue.write_buffer(source, 100, pattern(50, 3));  // a later write over part of an earlier one wins
  copy_into(second_copy);
  // No submit follows this write, so the read of the source below has to bring it to the GPU
  // itself.
  queue.write_buffer(source, 0, pattern(4096, 4));

  std::vector<std::byte> expected_second = pattern(4096, 2);
  std::vector<std::byte> overlay = pattern(50, 3);
  // Bytes 100 to 149 come from the overlay. Byte 100 is then 3, where pattern 2 alone gives 702
  // mod 256 = 190.
  std::copy(overlay.begin(), overlay.end(), expected_second.begin() + 100);
  EXPECT_EQ(read(gpu, first_copy, 0, 4096), pattern(4096, 1));
  EXPECT_EQ(read(gpu, second_copy, 0, 4096), expected_second);
  EXPECT_EQ(read(gpu, source, 0, 4096), pattern(4096, 4));
}

TEST(Device, LargeWritesNeverShareStagingMemoryStillToBeRead) {
  ValidatedGpu gpu;
  // After 3 MiB a 4 MiB chunk has 1 MiB left, so two of these writes can't share one. Six writes
  // need more chunks than the four spares that stage keeps, unless finished ones are reused.
  constexpr std::size_t kSize = 3 << 20;  // each write fills most of a staging chunk
  std::vector<Buffer> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.push_back(gpu.device().create_buffer("Target", kSize, kUsageStorage));
    gpu.queue().write_buffer(buffers.back(), 0, pattern(kSize, i));
    if (i == 3) gpu.queue().submit({});  // some still staged, some on the GPU
  }
  // The index doubles as the seed, so a buffer that received another write's bytes fails under its
  // own number.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(read(gpu, buffers[i], 0, kSize) == pattern(kSize, i)) << "write " << i;
}

TEST(Device, DroppedResourcesLiveUntilTheGpuPassedThem) {
  ValidatedGpu gpu;
  Device& device = gpu.device();
  Buffer target = device.create_buffer("Target", 1 << 20, kUsageStorage);
  {
    Buffer source = device.create_buffer("Source", 1 << 20, kUsageStorage);
    gpu.queue().write_buffer(source, 0, pattern(1 << 20, 5));
    CommandEncoder encoder = device.create_command_encoder("Copy");
    encoder.copy_buffer_to_buffer(source, 0, target, 0, 1 << 20);
    std::vector<CommandBuffer> commands;
    commands.push_back(encoder.finish());
    gpu.queue().submit(std::move(commands));
  }  // the source is dropped while the copy may still run
  // The copy may or may not be done by now. poll may release the source only once the timeline has
  // passed that submission.
  device.poll();
  EXPECT_EQ(read(gpu, target, 0, 1 << 20), pattern(1 << 20, 5));
}

// Levels measure 8x4, 4x2 and 2x1 texels, which is 128, 32 and 8 bytes per layer. All six writes
// come before the first read back, so one that lands in the wrong level or layer spoils another's
// content.
TEST(Device, TexturesWithLevelsAndLayersTakeWritesPerLevelAndLayer) {
  ValidatedGpu gpu;
  TextureDescriptor descriptor;
  descriptor.label = "Levels and layers";
  descriptor.width = 8;
  descriptor.height = 4;
  descriptor.mip_levels = 3;
  descriptor.array_layers = 2;
  descriptor.format = VK_FORMAT_R8G8B8A8_UNORM;
  descriptor.usage = kTextureBinding;
  Texture texture = gpu.device().create_texture(descriptor);
  // The last level of the last layer, which a clear of just the first level or layer would miss.
  EXPECT_TRUE(all_zero(*gpu.device().read_texture_level(texture, 2, 1)));
  for (std::uint32_t level = 0; level < 3; ++level)
    for (std::uint32_t layer = 0; layer < 2; ++layer)
      gpu.queue().write_texture(texture, level, layer,
                                pattern(4 * (8u >> level) * (4u >> level), static_cast<int>(10 * level + layer)));
  for (std::uint32_t level = 0; level < 3; ++level)
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      auto texels = gpu.device().read_texture_level(texture, level, layer);
      ASSERT_TRUE(texels);
      EXPECT_EQ(*texels, pattern(4 * (8u >> level) * (4u >> level), static_cast<int>(10 * level + layer)))
          << "level " << level << " layer " << layer;
    }
  // A view of all layers is an array view.
  EXPECT_NE(gpu.device().create_view(texture, VK_FORMAT_R8G8B8A8_UNORM).vk_view(), VK_NULL_HANDLE);
}

TEST(Device, CommandBuffersGoBackToThePool) {
  ValidatedGpu gpu;
  Device& device = gpu.device();
  // Taken before the buffers are created, since their initial clears can already open the pending
  // command buffer.
  const std::size_t before = device.core()->command_buffers;
  Buffer source = device.create_buffer("Source", 256, kUsageStorage);
  Buffer target = device.create_buffer("Target", 256, kUsageStorage);
  auto recorded = [&] {
    CommandEncoder encoder = device.create_command_encoder("Copy");
    encoder.copy_buffer_to_buffer(source, 0, target, 0, 256);
    return encoder;
  };
  for (int round = 0; round < 3; ++round) {
    { CommandEncoder abandoned = recorded(); }  // never finished
    { CommandBuffer unsubmitted = recorded().finish(); }  // finished, then dropped (a frame that was not drawn)
    std::vector<CommandBuffer> commands;
    commands.push_back(recorded().finish());
    // Moving must hand over the Vulkan buffer; if both objects freed it, the count would end too
    // low.
    CommandBuffer moved = recorded().finish();
    commands.push_back(std::move(moved));
    commands.push_back(CommandBuffer());  // empty: nothing to run
    gpu.queue().submit(std::move(commands));
  }
  ASSERT_TRUE(device.wait_idle(std::chrono::seconds(30)));
  // A leak leaves the count above the start and a double free leaves it below, so equality rules
  // out both.
  EXPECT_EQ(device.core()->command_buffers, before);
}

TEST(GpuBuffers, FixedBufferWritesWholeContent) {
  ValidatedGpu gpu;
  FixedBuffer fixed(gpu.device(), 1024);
  fixed.write(gpu.queue(), pattern(1024, 9));
  EXPECT_EQ(read(gpu, fixed.buffer(), 0, 1024), pattern(1024, 9));
  fixed.write_staged(gpu.queue(), [](std::span<std::byte> area) {
    // This assertion leaves only the lambda, not the test; the byte checks below still run.
    ASSERT_EQ(area.size(), 1024u);
    for (std::size_t record = 0; record < 4; ++record)
      std::fill_n(area.begin() + record * 256, 256, std::byte(record + 1));
  });
  const std::vector<std::byte> bytes = read(gpu, fixed.buffer(), 0, 1024);
  // The last byte of each record, at 255, 511, 767 and 1023, shows that the fill reached its end.
  for (std::size_t record = 0; record < 4; ++record) EXPECT_EQ(bytes[record * 256 + 255], std::byte(record + 1));
}

TEST(GpuBuffers, GrowthKeepsBytesAtTheirOffsets) {
  ValidatedGpu gpu;
  GrowableBuffer growable(gpu.device(), 4096, kUsageUniform);
  gpu.queue().write_buffer(growable.buffer(), 0, pattern(4096, 3));
  // True means that the size is available, not that anything changed: 4096 already fits, so
  // resized stays false.
  EXPECT_TRUE(growable.grow(gpu.device(), gpu.queue(), 4096));
  EXPECT_FALSE(growable.resized());
  ASSERT_TRUE(growable.grow(gpu.device(), gpu.queue(), 5000));
  EXPECT_TRUE(growable.resized());
  // Asking for 5000 gives 8192, so growth rounds up. The old 4096 bytes must keep their content
  // and the new 4096 must read zero.
  EXPECT_EQ(growable.size(), 8192u);
  EXPECT_EQ(read(gpu, growable.buffer(), 0, 4096), pattern(4096, 3));
  EXPECT_TRUE(all_zero(read(gpu, growable.buffer(), 4096, 4096)));
  // Past what the device allows: refused before any GPU call.
  EXPECT_FALSE(growable.grow(gpu.device(), gpu.queue(), gpu.device().limits().max_buffer_size + 1));
  // A refused request leaves the buffer as it was.
  EXPECT_EQ(growable.size(), 8192u);
}

TEST(GpuBuffers, DynamicBufferAllocatesWritesAndGrows) {
  ValidatedGpu gpu;
  constexpr std::uint64_t kPage = kDynamicBufferPageSize;
  DynamicBuffer dynamic(gpu.device(), kUsageStorage, 4 * kPage);
  ASSERT_EQ(dynamic.buffer().size(), 4 * kPage);
  // Empty data gets a valid handle but takes no page, which is why the next allocation still
  // starts at offset 0.
  EXPECT_EQ(dynamic.allocate(gpu.device(), gpu.queue(), {}).value(), (DynamicBufferHandle{dynamic.id(), 0, 0}));

  auto a = dynamic.allocate(gpu.device(), gpu.queue(), pattern(kPage + 1, 1));
  auto b = dynamic.allocate(gpu.device(), gpu.queue(), pattern(100, 2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, 0u);
  // One byte over a page costs a second page, so pages 0 and 1 belong to the first allocation and
  // this one takes page 2.
  EXPECT_EQ(b->offset, 2 * kPage);
  EXPECT_FALSE(dynamic.buffer().resized());
  // Three more pages do not fit in the one left: the buffer grows, old handles keep their bytes.
  auto c = dynamic.allocate(gpu.device(), gpu.queue(), pattern(3 * kPage, 3));
  ASSERT_TRUE(c);
  // The data starts at page 4, not at the free page 3. It fills pages 4 to 6, hence the growth
  // from 4 to 8 pages.
  EXPECT_EQ(c->offset, 4 * kPage);
  EXPECT_TRUE(dynamic.buffer().resized());
  EXPECT_EQ(dynamic.buffer().size(), 8 * kPage);
  // Fetched after the growth, because a Vulkan buffer can't change size and growing puts a new one
  // in its place.
  const Buffer& buffer = dynamic.buffer().buffer();
  EXPECT_EQ(read(gpu, buffer, a->offset, kPage + 1), pattern(kPage + 1, 1));
  EXPECT_EQ(read(gpu, buffer, b->offset, 100), pattern(100, 2));
  EXPECT_EQ(read(gpu, buffer, c->offset, 3 * kPage), pattern(3 * kPage, 3));
  dynamic.free(*b);

  // Handles of one buffer are refused by another, which has its own id.
  DynamicBuffer other(gpu.device(), kUsageStorage, 4 * kPage);
  EXPECT_NE(other.id(), dynamic.id());
  EXPECT_NE(other.id(), 0u);
}

// One byte over the limit must come back as an error that carries the limit. Size and cursor are
// checked to show that the failed attempt reserved nothing.
TEST(GpuBuffers, DynamicBufferRefusesGrowthPastTheBindingLimit) {
  ValidatedGpu gpu;
  const std::uint64_t limit = gpu.device().limits().max_storage_buffer_binding_size;
  DynamicBuffer dynamic(gpu.device(), kUsageStorage, 8192);
  std::vector<std::byte> huge(limit + 1);
  auto refused = dynamic.allocate(gpu.device(), gpu.queue(), huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().limit_bytes, limit);
  EXPECT_EQ(dynamic.buffer().size(), 8192u);
  EXPECT_EQ(dynamic.pages().cursor(), 0u);
}

TEST(GpuTextures, ResizeRecreatesOnlyForAnotherSize) {
  ValidatedGpu gpu;
  DynamicTexture texture(gpu.device(), VK_FORMAT_R8G8B8A8_UNORM, kTextureBinding | kTextureStorage, 8, 4,
                         {VK_FORMAT_R8G8B8A8_SRGB});
  const Texture first = texture.texture();
  struct Case {
    std::uint32_t width, height;
    bool recreated;
  };
  // The cases build on each other, each compared with the size left by the one before. 8x4 and 4x8
  // have equal areas, so both sides must be compared, not the texel count.
  for (const Case& c : {Case{8, 4, false}, Case{4, 8, true}, Case{4, 8, false}, Case{16, 16, true}}) {
    EXPECT_EQ(texture.resize(gpu.device(), c.width, c.height), c.recreated) << c.width << "x" << c.height;
    EXPECT_EQ(texture.width(), c.width);
    EXPECT_EQ(texture.height(), c.height);
  }
  EXPECT_FALSE(texture.texture() == first);
  EXPECT_EQ(texture.view().format(), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(texture.view(VK_FORMAT_R8G8B8A8_SRGB).format(), VK_FORMAT_R8G8B8A8_SRGB);
  // Views belong to one image, so after a resize the extra format's view must point to the new
  // texture too.
  EXPECT_EQ(texture.view(VK_FORMAT_R8G8B8A8_SRGB).texture(), texture.texture());
  auto texels = gpu.device().read_texture(texture.texture());
  ASSERT_TRUE(texels);
  EXPECT_EQ(texels->size(), 16u * 16u * 4u);
  EXPECT_TRUE(all_zero(*texels));
}

}  // namespace
}  // namespace hal::gpu

namespace hal::gpu {
namespace {

// The device goes away with one submission possibly running and another write not yet submitted.
// Objects held for that work can refer back to the core, so teardown has to break the cycle for
// the core to go at all.
TEST(Device, GoesWithItsLastHolderEvenWithWorkInFlight) {
  auto log = std::make_shared<testing::MessageLog>();
  auto backend = create_vulkan_backend(testing::validated_options(log)).value();
  // A weak pointer lets the test watch the core without being one of its holders.
  std::weak_ptr<detail::DeviceCore> core;
  {
    std::shared_ptr<Device> device = backend->enumerate_adapters().front()->create_device().value();
    core = device->core();
    Buffer buffer = device->create_buffer("Staged", 4 << 20, kUsageStorage);
    // Each write is 3 MiB / 2 = 1.5 MiB. Two fit in a 4 MiB chunk and the third needs another, so
    // a set-aside chunk is also there at teardown.
    for (int i = 0; i < 3; ++i) device->queue().write_buffer(buffer, 0, std::vector<std::byte>(3 << 20 >> 1));
    device->queue().submit({});
    device->queue().write_buffer(buffer, 0, std::vector<std::byte>(64));  // still pending
  }
  EXPECT_TRUE(core.expired());
  // The backend goes before the log is read, so that messages about objects outliving their parent
  // are included.
  backend.reset();
  for (const std::string& message : log->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
}

}  // namespace
}  // namespace hal::gpu
