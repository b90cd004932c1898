/*
 * Checks the context holder through a framework context, as a system of one side would reach it.
 * The tests install GpuDataContext, replace its context and providers, and look at what is held,
 * what was released and what an allocation receives. The last test is separate: it joins a
 * framework context to a worker pool through a work slot and runs a parallel loop over it.
 */
#include "game/hal/data_context/gpu_data_context.h"

#include <gtest/gtest.h>

#include <future>

#include "kestrine/test_support.h"

namespace hal {
namespace {

using kestrine::testing::Grid;
using kestrine::testing::Mirror;
using kestrine::testing::MirrorProvider;
using kestrine::testing::Sum;
using kestrine::testing::SumProvider;

TEST(GpuDataContext, SetContextTwiceReplacesContextAndProviders) {
  framework::Context side;
  side.flush(framework::InstallSystem::of<GpuDataContext>());
  // The handle taken here does not keep the context alive, so its expired() shows when the last
  // real holder let go.
  auto own = kestrine::internal::TestAccess::inner(side.get<GpuDataContext>()->context());
  EXPECT_TRUE(side.get<GpuDataContext>()->providers().empty());

  kestrine::Context first = kestrine::Context::create();
  kestrine::Context second = kestrine::Context::create();
  auto first_inner = kestrine::internal::TestAccess::inner(first);
  auto mirror = std::make_shared<MirrorProvider>();
  auto sum = std::make_shared<SumProvider>();
  side.get_mut<GpuDataContext>()->set_context(first, mirror);
  EXPECT_TRUE(own.expired());  // its own context had no other holder
  // Drops the test's own handle to the first context. The holder then has the last one, so the
  // next set_context must end that context.
  first = kestrine::Context::create();
  side.get_mut<GpuDataContext>()->set_context(second, sum);
  EXPECT_TRUE(first_inner.expired());

  auto holder = side.get<GpuDataContext>();
  EXPECT_EQ(holder->context(), second);
  ASSERT_EQ(holder->providers().size(), 1u);
  EXPECT_EQ(holder->providers()[0], sum);
  // A count of one means only the test still holds the first provider: the list was replaced, not
  // appended to.
  EXPECT_EQ(mirror.use_count(), 1);
}

TEST(GpuDataContext, SetContextWithoutProviderClearsThem) {
  framework::Context side;
  side.flush(framework::InstallSystem::of<GpuDataContext>());
  // Installs a provider first, so that the empty list checked at the end comes from the second
  // call and not from the initial state.
  side.get_mut<GpuDataContext>()->set_context(kestrine::Context::create(), std::make_shared<MirrorProvider>());
  kestrine::Context context = kestrine::Context::create();
  side.get_mut<GpuDataContext>()->set_context(context);
  EXPECT_EQ(side.get<GpuDataContext>()->context(), context);
  EXPECT_TRUE(side.get<GpuDataContext>()->providers().empty());
}

TEST(GpuDataContext, AllocationUsesTheInstalledProviders) {
  framework::Context side;
  side.flush(framework::InstallSystem::of<GpuDataContext>());
  kestrine::Context context = kestrine::Context::create();
  side.get_mut<GpuDataContext>()->set_context(context, std::make_shared<MirrorProvider>());
  auto holder = side.get<GpuDataContext>();
  kestrine::Object object = holder->allocate<Grid>(2);
  EXPECT_EQ(object.context_id(), context.id());
  EXPECT_FALSE(object.label().has_value());
  ASSERT_EQ(object.derived_formats().size(), 1u);

  kestrine::View<Grid> view = object.view<Grid>();
  kestrine::CommandBuffer buffer("Write");
  // The command writes only the Grid cells. Reading 5 and 6 back through Mirror therefore shows
  // that the derived format was filled from the written one.
  buffer.record("Write", {kestrine::ViewDescriptor<Grid>::write(view, 0)},
                [view](kestrine::CommandContext ctx) { ctx.view_mut(view)->cells = {5, 6}; });
  auto mapping = buffer.map_format(kestrine::ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  holder->context().submit(std::move(buffer));
  EXPECT_EQ(holder->context().wait_mapping(mapping)->cells, (std::vector<int>{5, 6}));
}

TEST(WorkSlotHook, FrameworkParallelWorkRunsOnThePool) {
  // The slot is shared by both ends: the pool takes work from it, and the hook puts the
  // framework's work into it.
  auto slot = std::make_shared<kestrine::WorkSlot>();
  kestrine::WorkerPool pool;
  pool.add_source(slot);
  pool.start(2);
  framework::Context side;
  side.set_thread_pool_hook(std::make_shared<WorkSlotHook>(slot));
  // One int per index, so parallel iterations write to separate elements and need no lock.
  std::vector<int> done(64, 0);
  side.handle().parallel_for(done.size(), [&](std::size_t i) { done[i] = 1; });
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 64);
  // No work may be left in the slot once parallel_for has returned.
  EXPECT_FALSE(slot->has_work());
}

}  // namespace
}  // namespace hal
