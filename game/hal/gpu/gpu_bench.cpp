// Queue writes and growth copies on lavapipe beside a plain memcpy of the same bytes, and the dynamic buffer's
// allocation costs.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/fatal.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/dynamic_buffer.h"
#include "game/hal/gpu/testing/validated_gpu.h"
#include "game/hal/gpu/vulkan_backend.h"

namespace hal::gpu {
namespace {

// Lavapipe without the validation layer: the layer's checks would be measured too.
struct BenchGpu {
  // Declared before the device so that it is destroyed after it.
  std::unique_ptr<Backend> backend;
  std::shared_ptr<Device> device;
  BenchGpu() {
    testing::use_lavapipe();
    auto created = create_vulkan_backend({});
    if (!created) base::fatal(created.error());
    backend = std::move(created).value();
    auto made = backend->enumerate_adapters().front()->create_device();
    if (!made) base::fatal(to_debug_string(made.error()));
    device = std::move(made).value();
  }
};

BenchGpu& gpu() {
  // Built on the first call, so benchmarks that need no GPU never start Vulkan. The others call it
  // ahead of their timed loop, which keeps device creation out of the figures.
  static BenchGpu instance;
  return instance;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::byte> source(size, std::byte{1});
  std::vector<std::byte> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    // Together with the clobber below, this makes the copied bytes count as used; otherwise the
    // compiler could drop the memcpy.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 64 KiB, 4 MiB and 32 MiB, the same sizes as BM_QueueWrite, so the two can be compared directly.
BENCHMARK(BM_Memcpy)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 25);

void BM_QueueWrite(benchmark::State& state) {
  Device& device = *gpu().device;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Buffer buffer = device.create_buffer("Bench", size, kUsageStorage);
  std::vector<std::byte> bytes(size, std::byte{1});
  for (auto _ : state) {
    device.queue().write_buffer(buffer, 0, bytes);
    device.queue().submit({});
    // The wait is inside the timed loop, so an iteration covers the write up to the GPU going
    // idle, not just the call.
    if (!device.wait_idle(std::chrono::seconds(30))) state.SkipWithError("the GPU did not finish");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Real time, because CPU time of this thread would leave out the time spent waiting for the
// device.
BENCHMARK(BM_QueueWrite)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 25)->UseRealTime();

void BM_GrowthCopy(benchmark::State& state) {
  Device& device = *gpu().device;
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // A grown buffer cannot be grown again from the same size, so each iteration makes a new one,
    // untimed, and lets the device go idle before the clock resumes.
    GrowableBuffer buffer(device, size, kUsageStorage);
    device.wait_idle(std::chrono::seconds(30));
    state.ResumeTiming();
    // One byte more than the buffer was created with is enough to ask for growth.
    buffer.grow(device, device.queue(), size + 1);
    if (!device.wait_idle(std::chrono::seconds(30))) state.SkipWithError("the GPU did not finish");
  }
  // Counts the old size, the contents to be carried over, not the size grown to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GrowthCopy)->Arg(1 << 22)->Arg(1 << 25)->UseRealTime();

// Next fit with the cursor: allocations of one to four pages, each freed eight allocations later.
void BM_PageAllocatorReserveFree(benchmark::State& state) {
  // 65536 pages are 512 MiB, far more than eight live runs need, so no reserve here has to grow
  // and its result is used unchecked.
  PageAllocator pages(1, 1 << 16, std::uint64_t{1} << 40);
  std::vector<DynamicBufferHandle> live(8);
  std::size_t next = 0;
  std::uint64_t bytes = 1;
  for (auto _ : state) {
    // Zero pages marks a slot not filled yet; its default id of 0 would fail the check in free.
    if (live[next].pages != 0) pages.free(live[next]);
    auto placed = pages.reserve(bytes);
    live[next] = {1, static_cast<std::uint32_t>(placed->first_page * kDynamicBufferPageSize),
                  static_cast<std::uint32_t>(placed->pages)};
    next = (next + 1) % live.size();
    // Varies the size: 1, 5001, 10001 and so on up to 35001, then 35001 % 32768 + 5000 = 7233.
    bytes = bytes % (4 * kDynamicBufferPageSize) + 5000;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PageAllocatorReserveFree);

// The same through the buffer, each allocation also staging 256 bytes for the GPU.
void BM_DynamicBufferAllocateFree(benchmark::State& state) {
  Device& device = *gpu().device;
  DynamicBuffer dynamic(device, kUsageStorage, 64u << 20);
  std::vector<std::byte> payload(256, std::byte{7});
  std::vector<DynamicBufferHandle> live(8);
  std::size_t next = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    if (live[next].pages != 0) dynamic.free(live[next]);
    live[next] = dynamic.allocate(device, device.queue(), payload).value();
    next = (next + 1) % live.size();
    // Between two untimed submissions 4096 payloads of 256 bytes are written, 1 MiB in all, which
    // bounds the pending data.
    if (++count % 4096 == 0) {
      state.PauseTiming();
      device.queue().submit({});
      device.wait_idle(std::chrono::seconds(30));
      state.ResumeTiming();
    }
  }
  // Finishes the writes left since the last multiple of 4096 before the buffer is destroyed.
  device.queue().submit({});
  device.wait_idle(std::chrono::seconds(30));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DynamicBufferAllocateFree);

}  // namespace
}  // namespace hal::gpu
