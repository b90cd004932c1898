// Threads compress and decompress at once, each through its own contexts.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/zstd_context/zstd_context.h"

namespace {

TEST(ZstdContextStress, ThreadsUseTheirOwnContexts) {
  constexpr int threads = 6;
  constexpr int rounds = 40;
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &failures] {
      for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint8_t> input(20'000 + 1'000 * round);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>((i * (t + 1)) >> 6);
        auto frame = zstd_context::compress_frame(input, round % 5);
        auto decoded = zstd_context::decompress_frame(frame, input.size());
        if (!decoded || *decoded != input) ++failures[t];
        // A refused frame on one thread must not disturb the others.
        frame.pop_back();
        if (zstd_context::decompress_frame(frame, input.size())) ++failures[t];
      }
    });
  }
  for (auto& thread : pool) thread.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
