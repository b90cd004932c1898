#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using testing::Grid;
using testing::Mirror;
using testing::MirrorProvider;
using testing::run_ready;

void add_write(CommandBuffer& buffer, const View<Grid>& view, int value, std::uint32_t change = 0) {
  buffer.record("Write", {ViewDescriptor<Grid>::write(view, change)},
                [view, value](CommandContext ctx) { ctx.view_mut(view)->cells[0] = value; });
}

TEST(Mappings, BehindThreeWritesWithoutWorkers) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1, "Chunk").view<Grid>();
  for (int value = 1; value <= 3; ++value) {
    CommandBuffer buffer;
    add_write(buffer, view, value);
    context.submit(std::move(buffer));
  }
  CommandBuffer buffer("Map");
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(buffer));
  // Nobody else runs jobs: the waiting thread runs the three writes itself.
  EXPECT_EQ(context.wait_mapping(mapping)->cells[0], 3);
  // Waiting again returns at once, with a further shared borrow.
  Ref<Grid> first = context.wait_mapping(mapping);
  Ref<Grid> second = context.wait_mapping(mapping);
  EXPECT_EQ(&first.get(), &second.get());
}

TEST(Mappings, ReadyMappingReturnsWithoutRunningOtherWork) {
  Context context = Context::create();
  View<Grid> mapped = context.allocate<Grid>(1).view<Grid>();
  View<Grid> other = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  add_write(buffer, other, 5);  // ready, but not needed by the mapping
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(mapped));
  context.submit(std::move(buffer));
  EXPECT_EQ(context.wait_mapping(mapping)->cells[0], 0);
  EXPECT_EQ(run_ready(context), 1);  // the write was left for the workers
}

TEST(Mappings, SearchThatMeetsOnlyAMapNodeCompletesItAndFindsNothing) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(buffer));
  EXPECT_EQ(context.next_job(), nullptr);
  EXPECT_NE(internal::TestAccess::state(mapping).flags.load() & internal::mapping_complete, 0u);
  EXPECT_EQ(context.wait_mapping(mapping)->cells[0], 0);
}

TEST(Mappings, MappingOutlivesItsContext) {
  std::optional<Mapping<Grid>> mapping;
  {
    Context context = Context::create();
    View<Grid> view = context.allocate<Grid>(1).view<Grid>();
    CommandBuffer buffer;
    add_write(buffer, view, 1);
    mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
    context.submit(std::move(buffer));
  }
  mapping.reset();  // never completed: frees its state and nothing else
}

TEST(Mappings, HeldMappingBlocksALaterWriterUntilDropped) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  std::optional<Mapping<Grid>> mapping;
  {
    CommandBuffer buffer;
    add_write(buffer, view, 1);
    mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
    context.submit(std::move(buffer));
  }
  { EXPECT_EQ(context.wait_mapping(*mapping)->cells[0], 1); }
  CommandBuffer later;
  add_write(later, view, 2);
  Submission submission = context.submit(std::move(later));
  EXPECT_EQ(context.next_job(), nullptr);
  EXPECT_FALSE(context.is_complete(submission));
  mapping.reset();
  EXPECT_EQ(run_ready(context), 1);
  EXPECT_TRUE(context.is_complete(submission));
}

TEST(Mappings, DroppedBeforeItsNodeIsReadyRetiresOnTheFirstSearch) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  add_write(buffer, view, 1);
  { Mapping<Grid> dropped = buffer.map_format(ViewDescriptor<Grid>::read(view)); }
  add_write(buffer, view, 2);  // waits for the map node
  Submission submission = context.submit(std::move(buffer));
  EXPECT_EQ(run_ready(context), 2);  // both writes; the map node was retired along the way
  EXPECT_TRUE(context.is_complete(submission));
}

TEST(Mappings, UnsubmittedMappingIsReleasedQuietly) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
  { CommandBuffer dropped = std::move(buffer); }
}

TEST(Mappings, SeveralThreadsWaitOnOneMapping) {
  testing::Watchdog watchdog("SeveralThreadsWaitOnOneMapping");
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  std::promise<void> release_write;
  std::shared_future<void> gate = release_write.get_future().share();
  CommandBuffer buffer;
  buffer.record("Gated write", {ViewDescriptor<Grid>::write(view, 0)}, [view, gate](CommandContext ctx) {
    gate.wait();
    ctx.view_mut(view)->cells[0] = 9;
  });
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(buffer));
  std::vector<std::thread> waiters;
  std::atomic<int> sum{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] { sum += context.wait_mapping(mapping)->cells[0]; });
  }
  release_write.set_value();
  for (auto& thread : waiters) thread.join();
  EXPECT_EQ(sum.load(), 36);
}

// The mapping closes the update it waits for: a write recorded after it makes an update of its own, unseen by it.
TEST(Mappings, DerivedMappingWaitsForTheUpdate) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  View<Grid> view = object.view<Grid>();
  CommandBuffer buffer;
  add_write(buffer, view, 4, 7);
  std::optional<Mapping<Mirror>> mapping = buffer.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  add_write(buffer, view, 9, 8);
  context.submit(std::move(buffer));
  EXPECT_EQ(run_ready(context), 3);  // both writes and the first update; the second update waits for the mapping
  {
    Ref<Mirror> mirror = context.wait_mapping(*mapping);
    EXPECT_EQ(mirror->cells[0], 4);
    EXPECT_EQ(mirror->changes, std::vector<std::uint32_t>{7});
    EXPECT_EQ(mirror->updates, 1);
  }
  mapping.reset();
  EXPECT_EQ(run_ready(context), 1);
  CommandBuffer later;
  Mapping<Mirror> after = later.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  context.submit(std::move(later));
  Ref<Mirror> mirror = context.wait_mapping(after);
  EXPECT_EQ(mirror->cells[0], 9);
  EXPECT_EQ(mirror->changes, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(mirror->updates, 2);
}

TEST(Mappings, NewUpdateWaitsForAHeldDerivedMapping) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  View<Grid> view = object.view<Grid>();
  std::optional<Mapping<Mirror>> held;
  {
    CommandBuffer buffer;
    add_write(buffer, view, 1);
    held = buffer.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
    context.submit(std::move(buffer));
  }
  Ref<Mirror> before = context.wait_mapping(*held);
  CommandBuffer later;
  add_write(later, view, 2);
  context.submit(std::move(later));
  EXPECT_EQ(run_ready(context), 1);  // the write runs; its update must not overwrite what `before` reads
  EXPECT_EQ(before->cells[0], 1);
  EXPECT_EQ(before->updates, 1);
  { Ref<Mirror> moved = std::move(before); }
  held.reset();
  EXPECT_EQ(run_ready(context), 1);
}

TEST(MappingsDeathTest, StopTexts) {
  Context context = Context::create();
  Context other = Context::create();
  View<Grid> labelled = context.allocate<Grid>(1, "Chunk").view<Grid>();
  View<Grid> plain = context.allocate<Grid>(1).view<Grid>();
  {
    CommandBuffer buffer;
    Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(labelled));
    EXPECT_DEATH(context.wait_mapping(mapping),
                 "Attempted to map object 'Chunk' before submitting the associated command buffer\\.");
  }
  {
    CommandBuffer buffer;
    Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(plain));
    EXPECT_DEATH(context.wait_mapping(mapping),
                 "Attempted to map object before submitting the associated command buffer\\.");
    context.submit(std::move(buffer));
    EXPECT_DEATH(other.wait_mapping(mapping), "Mapping was not from this context\\.");
  }
  {
    CommandBuffer buffer;
    Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(plain));
    EXPECT_DEATH(other.submit(std::move(buffer)), "Attempted to map object in incorrect context\\.");
  }
}

TEST(MappingsDeathTest, HoldThenWaitIsDetectedInsteadOfHanging) {
  // Waited on first or not: either way the held mapping is this thread's, and the later one waits for a write that
  // waits for it. When never waited on, the waiting thread completes the held mapping itself on its way.
  for (const bool waited_on_first : {true, false}) {
    Context context = Context::create();
    View<Grid> view = context.allocate<Grid>(1, "Chunk").view<Grid>();
    auto attempt = [&] {
      CommandBuffer first;
      Mapping<Grid> held = first.map_format(ViewDescriptor<Grid>::read(view));
      context.submit(std::move(first));
      if (waited_on_first) auto borrow = context.wait_mapping(held);
      CommandBuffer second;
      add_write(second, view, 1);  // waits for the held mapping
      Mapping<Grid> behind = second.map_format(ViewDescriptor<Grid>::read(view));
      context.submit(std::move(second));
      auto never = context.wait_mapping(behind);
    };
    EXPECT_DEATH(attempt(), "Deadlock: waiting for a mapping that waits for a mapping this thread still holds\\.")
        << "waited on first: " << waited_on_first;
  }
}

TEST(Mappings, MappingHeldByAnotherThreadIsWaitedFor) {
  testing::Watchdog watchdog("MappingHeldByAnotherThreadIsWaitedFor");
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer first;
  auto held = std::make_unique<Mapping<Grid>>(first.map_format(ViewDescriptor<Grid>::read(view)));
  context.submit(std::move(first));
  std::promise<void> waited;
  std::thread holder([&] {
    { auto borrow = context.wait_mapping(*held); }
    waited.set_value();
  });
  waited.get_future().wait();
  CommandBuffer second;
  add_write(second, view, 1);
  Mapping<Grid> behind = second.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(second));
  std::thread dropper([&] {
    holder.join();
    held.reset();  // lets the write run
  });
  EXPECT_EQ(context.wait_mapping(behind)->cells[0], 1);
  dropper.join();
}

// Runs `act` on a thread of its own once some thread sleeps in wait_mapping, so that the wait meets what it changes.
template <class Act>
std::thread once_a_waiter_sleeps(const Context& context, Act act) {
  return std::thread([&context, act = std::move(act)]() mutable {
    EXPECT_TRUE(testing::eventually([&] { return internal::TestAccess::sleeping_waiters(context) > 0; }));
    act();
  });
}

// Recorded here, then handed to another thread before anyone waited on it: this thread does not hold it, so waiting
// for work behind it is no deadlock, only a wait until the other thread drops it.
TEST(Mappings, MappingHandedToAnotherThreadIsNotHeldByItsRecorder) {
  testing::Watchdog watchdog("MappingHandedToAnotherThreadIsNotHeldByItsRecorder");
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer first;
  Mapping<Grid> recorded = first.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(first));
  std::thread holder =
      once_a_waiter_sleeps(context, [mapping = std::optional<Mapping<Grid>>(std::move(recorded))]() mutable {
        mapping.reset();
      });
  CommandBuffer second;
  add_write(second, view, 1);  // waits for the handed-over mapping
  Mapping<Grid> behind = second.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(second));
  EXPECT_EQ(context.wait_mapping(behind)->cells[0], 1);
  holder.join();
}

// A thread that holds no mapping sleeps without walking the graph it waits on, however long the chain before it.
TEST(Mappings, WaiterHoldingNothingDoesNotWalkTheGraph) {
  testing::Watchdog watchdog("WaiterHoldingNothingDoesNotWalkTheGraph");
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  WorkerPool pool;
  pool.add_context(context);
  pool.start(1);
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> started{false};
  CommandBuffer gated;  // taken by the worker before anything waits
  gated.record("Gated write", {ViewDescriptor<Grid>::write(view, 0)}, [gate, &started](CommandContext) {
    started = true;
    gate.wait();
  });
  context.submit(std::move(gated));
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  CommandBuffer buffer;
  for (int i = 1; i <= 2000; ++i) add_write(buffer, view, i);
  Mapping<Grid> mapping = buffer.map_format(ViewDescriptor<Grid>::read(view));
  context.submit(std::move(buffer));
  std::thread opener = once_a_waiter_sleeps(context, [&] { open_gate.set_value(); });
  EXPECT_EQ(context.wait_mapping(mapping)->cells[0], 2000);
  opener.join();
  EXPECT_EQ(internal::TestAccess::hold_check_visits(context), 0u);
}

}  // namespace
}  // namespace kestrine
