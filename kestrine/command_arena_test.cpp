// The spare blocks command arenas grow into: recording touches nothing another thread shares, wherever the blocks
// it reuses were released; each thread's home keeps a bounded amount, gives it up when its thread ends and when the
// process asks for its free memory back.

#include "kestrine/internal/command_arena.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/test_support.h"
#include "kestrine/worker_pool.h"

namespace kestrine {
namespace {

using internal::TestAccess;
using testing::Grid;

// Runs `body` on a thread of its own, so that it starts with no home of spare blocks and ends by letting it go.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A thread holds its home from its first submission on; an empty one is enough.
void claim_home(const Context& context) { context.submit(CommandBuffer("Empty")); }

// `commands` trivial commands, each writing one of `views`.
CommandBuffer recorded(const std::vector<View<Grid>>& views, int commands) {
  CommandBuffer buffer("Spare blocks buffer");
  for (int i = 0; i < commands; ++i) {
    buffer.record("Trivial", {ViewDescriptor<Grid>::write(views[static_cast<std::size_t>(i) % views.size()], 0)},
                  [](CommandContext) {});
  }
  return buffer;
}

void drop_on_another_thread(CommandBuffer buffer) {
  std::thread([gone = std::move(buffer)]() mutable { CommandBuffer dropped = std::move(gone); }).join();
}

enum class Release { here, another_thread, pool_worker };

struct ReleaseCase {
  const char* name;
  Release release;
};

class SpareBlocksReleased : public ::testing::TestWithParam<ReleaseCase> {};

// The next buffer is larger than the released one, so it grows past the reused blocks into fresh memory too: neither
// reusing nor running out may touch what other threads share.
TEST_P(SpareBlocksReleased, RecordingReusesThemTouchingNothingShared) {
  const Release release = GetParam().release;
  on_fresh_thread([release] {
    Context context = Context::create();
    std::vector<View<Grid>> views;
    for (int i = 0; i < 4; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
    WorkerPool pool;
    pool.add_context(context);
    pool.start(1);
    claim_home(context);

    CommandBuffer first = recorded(views, 500);
    switch (release) {
      case Release::here:
        first = CommandBuffer();
        break;
      case Release::another_thread:
        drop_on_another_thread(std::move(first));
        break;
      case Release::pool_worker:
        context.submit(std::move(first));
        // The worker that retires the buffer's last command returns its blocks, all at once.
        ASSERT_TRUE(testing::eventually([] { return TestAccess::spare_blocks().returned > 0; }));
        break;
    }
    claim_home(context);  // takes the returned blocks in
    EXPECT_EQ(TestAccess::spare_blocks().returned, 0u);
    ASSERT_GT(TestAccess::spare_blocks().kept, 0u);

    const TestAccess::SpareBlocks before = TestAccess::spare_blocks();
    CommandBuffer next = recorded(views, 5000);
    const TestAccess::SpareBlocks after = TestAccess::spare_blocks();
    EXPECT_EQ(after.shared_operations, before.shared_operations);
    EXPECT_GT(after.reused, before.reused);
    EXPECT_LT(after.kept, before.kept);
  });
}

INSTANTIATE_TEST_SUITE_P(Where, SpareBlocksReleased,
                         ::testing::Values(ReleaseCase{"OnTheRecordingThread", Release::here},
                                           ReleaseCase{"OnAnotherThread", Release::another_thread},
                                           ReleaseCase{"ByAPoolWorker", Release::pool_worker}),
                         [](const auto& info) { return std::string(info.param.name); });

class SpareBlocksReleasedTogether : public ::testing::TestWithParam<ReleaseCase> {};

// Many large buffers released at once: the home keeps no more than its limits, returned blocks included.
TEST_P(SpareBlocksReleasedTogether, AHomeKeepsWithinItsLimits) {
  const Release release = GetParam().release;
  on_fresh_thread([release] {
    Context context = Context::create();
    std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
    claim_home(context);
    std::vector<CommandBuffer> buffers;
    for (int i = 0; i < 24; ++i) buffers.push_back(recorded(views, 3000));
    if (release == Release::here) {
      buffers.clear();
    } else {
      std::thread([gone = std::move(buffers)]() mutable { gone.clear(); }).join();
      EXPECT_GT(TestAccess::spare_blocks().returned, internal::spare_returned_limit / 2);
      EXPECT_LE(TestAccess::spare_blocks().returned, internal::spare_returned_limit);
      claim_home(context);
    }
    EXPECT_GT(TestAccess::spare_blocks().kept, internal::spare_kept_limit / 2);
    EXPECT_LE(TestAccess::spare_blocks().kept, internal::spare_kept_limit);
  });
}

INSTANTIATE_TEST_SUITE_P(Where, SpareBlocksReleasedTogether,
                         ::testing::Values(ReleaseCase{"OnTheRecordingThread", Release::here},
                                           ReleaseCase{"OnAnotherThread", Release::another_thread}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that ends frees what its home kept; an arena it grew that is released later frees its blocks, and the
// next thread takes the home over instead of adding one.
TEST(SpareBlocks, AnEndedThreadsHomeKeepsNothingAndIsTakenOver) {
  Context context = Context::create();
  std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
  std::size_t homes = 0;
  for (int round = 0; round < 20; ++round) {
    CommandBuffer outliving;
    on_fresh_thread([&] {
      claim_home(context);
      outliving = recorded(views, 500);
      CommandBuffer kept = recorded(views, 500);
    });
    EXPECT_EQ(TestAccess::unheld_home_bytes(), 0u) << "round " << round;
    outliving = CommandBuffer();
    EXPECT_EQ(TestAccess::unheld_home_bytes(), 0u) << "round " << round;
    if (round == 0) homes = TestAccess::block_homes();
    EXPECT_EQ(TestAccess::block_homes(), homes) << "round " << round;
  }
}

// Blocks returned to a home go back to the system at once when the process asks; what its thread keeps, when it
// next looks.
TEST(SpareBlocks, GivingFreeMemoryBackEmptiesTheHomes) {
  on_fresh_thread([] {
    Context context = Context::create();
    std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
    claim_home(context);
    CommandBuffer kept = recorded(views, 500);
    CommandBuffer returned = recorded(views, 500);
    kept = CommandBuffer();
    drop_on_another_thread(std::move(returned));
    ASSERT_GT(TestAccess::spare_blocks().kept, 0u);
    ASSERT_GT(TestAccess::spare_blocks().returned, 0u);
    base::give_back_free_memory();
    EXPECT_EQ(TestAccess::spare_blocks().returned, 0u);
    claim_home(context);
    EXPECT_EQ(TestAccess::spare_blocks().kept, 0u);
  });
}

}  // namespace
}  // namespace kestrine
