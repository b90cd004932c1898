// Client and server live in one process: both threads frame and read messages at once, sharing the type registry
// (built by whichever thread asks first) while each uses its own zstd contexts.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game/network/codec/codec_test_support.h"

namespace network::codec {
namespace {

TEST(CodecStress, ThreadsFrameAndReadAtOnce) {
  const std::vector<Message> samples = testing::sample_messages();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> start{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.fetch_add(1);
      while (start.load() < kThreads) {
      }
      for (int round = 0; round < kRounds; ++round) {
        const Message& m = samples[(t + round) % samples.size()];
        std::vector<std::uint8_t> bytes;
        if (!MessageRegistry::instance().serialize(share(Message(m)), bytes)) {
          failures.fetch_add(1);
          continue;
        }
        const auto got = testing::read_all(bytes, DecodeLimits::unbounded());
        if (got.error || got.messages.size() != 1 || !(got.messages[0] == m)) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace network::codec
