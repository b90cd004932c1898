/*
 * Tests the settings resources and the pending GPU request list inside real framework contexts,
 * and the clamping, comparison and naming helpers directly. The context tests install systems,
 * flush or run the context so that raised events reach their handlers, and then read the resource
 * itself or what a small listener recorded: Toucher counts change events, DoneLog collects
 * finished requests. Each test has a context of its own, so no state passes between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game/hal/settings/cursor_state.h"
#include "game/hal/settings/gpu_adapter_list.h"
#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/hal/settings/host_resources.h"
#include "kestrine/internal/test_access.h"

namespace hal {
namespace {

using framework::InstallSystem;

// Uses the resource `mutable_uses` times (values untouched) and reads it once, all in one event.
struct Touch {
  // Zero makes the event a pure read.
  int mutable_uses;
};

// Touches the resource and counts the change events it sees (installed after the resource).
template <class R>
struct Toucher {
  using Dependencies = framework::Dependencies<framework::Mutable<R>>;
  // The change event's type is taken from R, so the same listener works for every resource in the
  // typed suite.
  static constexpr auto handlers() {
    return framework::handlers(&Toucher::on_touch, framework::on<typename R::Changed>(
                                                       [](Toucher& self, const typename R::Changed&) { ++self.changes; }));
  }
  explicit Toucher(Dependencies deps) : deps(deps) {}
  void on_touch(const Touch& touch) {
    auto resource = deps.template get_mut<R>();
    // The result is dropped on purpose: asking for mutable access is what marks the resource as
    // changed, whether or not a value is written.
    for (int i = 0; i < touch.mutable_uses; ++i) (void)resource->get_mut();
    (void)resource->get();
  }
  Dependencies deps;
  // Never reset, so the test compares running totals rather than counts per step.
  int changes = 0;
};

template <class R>
class ChangeFlag : public testing::Test {
 protected:
  // Only the listener is installed by name; the resource under test comes in through its
  // Mutable<R> dependency.
  ChangeFlag() { side.flush(InstallSystem::of<Toucher<R>>()); }
  int changes() const { return side.get<Toucher<R>>()->changes; }

  framework::Context side;
};

using Resources = testing::Types<GraphicsSettings, GpuSelection, CursorState, HostResources>;
// The typed test below runs once for each type in this list, so a new resource is covered by
// adding it there.
TYPED_TEST_SUITE(ChangeFlag, Resources);

// Changes are merged per handling cycle: however often one event takes mutable access, a single
// change event follows.
TYPED_TEST(ChangeFlag, MutableUsesRaiseOneEventPerCycleAndReadsNone) {
  struct Step {
    int mutable_uses;
    int changes_after;
  };
  // Two uses in one event: one event. A read: none. A use after handling: again. An unchanged write still raises.
  const Step steps[] = {{2, 1}, {0, 1}, {1, 2}, {0, 2}, {3, 3}};
  // The context is kept across the steps, so the expected totals run 1, 1, 2, 2, 3. The last step
  // makes three mutable uses but adds only one.
  for (const Step& step : steps) {
    this->side.flush(Touch{step.mutable_uses});
    EXPECT_EQ(this->changes(), step.changes_after) << "after " << step.mutable_uses << " mutable use(s)";
    // The mark must be gone once the event is handled, otherwise a later mutable use could not
    // raise a new one.
    EXPECT_FALSE(this->side.template get<TypeParam>()->changed());
  }
}

// Exact float comparison works here because the expected values are the same literals as the
// defaults.
TEST(StateResources, DefaultsAreTheStartValues) {
  framework::Context side;
  side.flush(InstallSystem::of<GraphicsSettings>(), InstallSystem::of<GpuSelection>(), InstallSystem::of<CursorState>(),
             InstallSystem::of<HostResources>());
  const GraphicsSettingsState& graphics = side.get<GraphicsSettings>()->get();
  EXPECT_EQ(graphics.resolution, ResolutionMode::proportional(1));
  EXPECT_EQ(graphics.field_of_view, 0.785f);
  EXPECT_EQ(graphics.lod_bias, 0.55f);
  EXPECT_EQ(graphics.render_distance, 8191u);
  EXPECT_TRUE(graphics.antialiasing);
  EXPECT_TRUE(graphics.indirect_lighting);
  EXPECT_EQ(graphics.vsync, kVsyncFast);
  // The name is compared by its text, so a newly made empty string matches although the pointers
  // differ.
  EXPECT_EQ(side.get<GpuSelection>()->get().selection, (GpuId{kBackendEmpty, 0, std::make_shared<std::string>()}));
  const CursorStateFields& cursor = side.get<CursorState>()->get();
  EXPECT_EQ(cursor.title, "");
  EXPECT_FALSE(cursor.grab);
  EXPECT_FALSE(cursor.fullscreen);
  EXPECT_TRUE(cursor.visible);
  // Each instance starts with placeholders of its own.
  EXPECT_EQ(side.get<HostResources>()->get().server_work_slot.use_count(), 1);
}

// Besides storing the new values, this checks that overwriting the placeholder context really
// releases it.
TEST(StateResources, HostResourcesHoldWhatStartUpStores) {
  framework::Context side;
  side.flush(InstallSystem::of<HostResources>());
  kestrine::Context server = kestrine::Context::create();
  auto slot = std::make_shared<kestrine::WorkSlot>();
  // A weak pointer watches the placeholder without owning it, so it expires only if the assignment
  // below drops the last owner.
  std::weak_ptr<const kestrine::internal::ContextInner> placeholder =
      kestrine::internal::TestAccess::inner(side.get<HostResources>()->get().server_context);
  {
    // The inner block ends the life of this mutable handle before the resource is read again.
    auto host = side.get_mut<HostResources>();
    host->get_mut().server_context = server;
    host->get_mut().server_work_slot = slot;
  }
  EXPECT_TRUE(placeholder.expired());
  EXPECT_EQ(side.get<HostResources>()->get().server_context, server);
  EXPECT_EQ(side.get<HostResources>()->get().server_work_slot, slot);
}

// Each row changes only the fields it is about and leaves the others at their defaults, so it also
// shows that clamping one field does not disturb the rest of those compared.
TEST(GraphicsSettings, ClampedToTheSettingsWindowRanges) {
  struct Case {
    const char* name;
    GraphicsSettingsState in;
    GraphicsSettingsState out;
  };
  // Starts from the defaults and applies one change, which keeps a row down to what differs.
  const auto with = [](auto change) {
    GraphicsSettingsState settings;
    change(settings);
    return settings;
  };
  // The expected output for this input is the plain defaults. NaN never equals anything, so the
  // row passes only if the fallback was really taken.
  const float nan = std::nanf("");
  const Case cases[] = {
      {"defaults stay", {}, {}},
      {"fixed size", with([](auto& s) { s.resolution = ResolutionMode::fixed(0, 5000); }),
       with([](auto& s) { s.resolution = ResolutionMode::fixed(1, 4096); })},
      {"scale", with([](auto& s) { s.resolution = ResolutionMode::proportional(0); }),
       with([](auto& s) { s.resolution = ResolutionMode::proportional(1); })},
      {"field of view and bias", with([](auto& s) { s.field_of_view = 3.0f, s.lod_bias = 0.0f; }),
       with([](auto& s) { s.field_of_view = 1.9f, s.lod_bias = 0.1f; })},
      {"not a number", with([nan](auto& s) { s.field_of_view = nan, s.lod_bias = nan; }), {}},
      {"vsync code", with([](auto& s) { s.render_distance = 5000, s.vsync = 7; }),
       with([](auto& s) { s.render_distance = 5000, s.vsync = kVsyncOn; })},
      {"render distance", with([](auto& s) { s.render_distance = 0; }),
       with([](auto& s) { s.render_distance = 513; })},
  };
  // For example, a fixed size of 0 by 5000 comes out as 1 by 4096, and VSync code 7 drops to
  // kVsyncOn while the render distance of 5000 beside it, being in range, is kept.
  for (const Case& c : cases) {
    const GraphicsSettingsState got = clamped(c.in);
    EXPECT_EQ(got.resolution, c.out.resolution) << c.name;
    EXPECT_EQ(got.field_of_view, c.out.field_of_view) << c.name;
    EXPECT_EQ(got.lod_bias, c.out.lod_bias) << c.name;
    EXPECT_EQ(got.render_distance, c.out.render_distance) << c.name;
    EXPECT_EQ(got.vsync, c.out.vsync) << c.name;
  }
}

// The unequal cases reuse base.name wherever the name is not the point, so only the one altered
// field can cause the difference. The equal case uses a separate string with the same text, which
// rules out comparison by pointer.
TEST(GpuId, EqualFieldByField) {
  const GpuId base{kBackendVulkan, 7, std::make_shared<std::string>("llvmpipe")};
  EXPECT_EQ(base, (GpuId{kBackendVulkan, 7, std::make_shared<std::string>("llvmpipe")}));
  EXPECT_NE(base, (GpuId{kBackendGl, 7, base.name}));
  EXPECT_NE(base, (GpuId{kBackendVulkan, 8, base.name}));
  // One letter differs in case only, so a comparison that ignored case would fail here.
  EXPECT_NE(base, (GpuId{kBackendVulkan, 7, std::make_shared<std::string>("llvmpipE")}));
}

// Codes are written as plain numbers so that renumbering a constant shows up as a failure. Code 9
// stands for values past the last known one.
TEST(Names, BackendsAndVsyncCodes) {
  const std::vector<std::string> backends = {backend_display_name(0), backend_display_name(1),
                                             backend_display_name(2), backend_display_name(3),
                                             backend_display_name(4), backend_display_name(5)};
  EXPECT_THAT(backends, testing::ElementsAre("Empty", "Vulkan", "Metal", "DirectX 12", "OpenGL", "Browser WebGPU"));
  EXPECT_STREQ(vsync_label(0), "Immediate");
  EXPECT_STREQ(vsync_label(1), "Fast VSync");
  EXPECT_STREQ(vsync_label(2), "Vsync");
  EXPECT_STREQ(vsync_label(9), "Vsync");
}

// ---- pending GPU requests ----

struct Done {
  int id;
};

// Ids are appended as events are handled, so the list shows both which requests finished and in
// what order.
struct DoneLog {
  static constexpr auto handlers() {
    return framework::handlers(framework::on<Done>([](DoneLog& self, const Done& done) { self.ids.push_back(done.id); }));
  }
  std::vector<int> ids;
};

// Completes on its `polls_needed`-th poll and records every poll.
std::unique_ptr<PendingGpuRequest> request(int id, int polls_needed, std::vector<int>* polled) {
  // The counter lives in the closure, so each request counts its own polls. The log is captured as
  // a pointer and has to outlive the last poll.
  return std::make_unique<PolledGpuRequest>([=, count = 0]() mutable -> std::optional<framework::EventBox> {
    polled->push_back(id);
    // With polls_needed at 3, the first two polls return nothing and the third yields the event.
    if (++count < polls_needed) return std::nullopt;
    return framework::EventBox(Done{id});
  });
}

TEST(GpuAdapterList, EmptyPollSaysEmptyAndRaisesNothing) {
  framework::Context side;
  side.flush(InstallSystem::of<DoneLog>(), InstallSystem::of<GpuAdapterList>());
  EXPECT_TRUE(side.get_mut<GpuAdapterList>()->poll());
  // Delivers anything the poll might have raised; without it the log would be empty in either
  // case.
  side.run();
  EXPECT_TRUE(side.get<DoneLog>()->ids.empty());
}

TEST(GpuAdapterList, EachRequestIsPolledOncePerPollAndPendingOnesKeepTheirOrder) {
  framework::Context side;
  side.flush(InstallSystem::of<DoneLog>(), InstallSystem::of<GpuAdapterList>());
  std::vector<int> polled;
  {
    auto list = side.get_mut<GpuAdapterList>();
    list->push(request(1, 3, &polled));
    list->push(request(2, 1, &polled));
    list->push(request(3, 2, &polled));
  }
  std::vector<bool> was_empty;
  // Round one polls 1, 2, 3 and finishes 2; round two polls 1, 3 and finishes 3; round three polls
  // and finishes 1; round four finds nothing left.
  for (int i = 0; i < 4; ++i) {
    was_empty.push_back(side.get_mut<GpuAdapterList>()->poll());
    side.run();
  }
  EXPECT_THAT(polled, testing::ElementsAre(1, 2, 3, 1, 3, 1));
  EXPECT_THAT(side.get<DoneLog>()->ids, testing::ElementsAre(2, 3, 1));
  // The poll finishing the last request still says the list was not empty.
  EXPECT_THAT(was_empty, testing::ElementsAre(false, false, false, true));
}

TEST(GpuAdapterList, RequestAddedWhilePollingWaitsForTheNextPoll) {
  framework::Context side;
  side.flush(InstallSystem::of<DoneLog>(), InstallSystem::of<GpuAdapterList>());
  std::vector<int> polled;
  GpuAdapterList* list = &*side.get_mut<GpuAdapterList>();
  list->push(std::make_unique<PolledGpuRequest>([&]() -> std::optional<framework::EventBox> {
    polled.push_back(1);
    // This push happens while poll() is walking its requests. It goes into the member vector,
    // which was swapped out beforehand, so the loop's iterators stay valid and request 2 is not
    // polled in the same pass.
    list->push(request(2, 1, &polled));  // the enumeration asking for a device
    return framework::EventBox(Done{1});
  }));
  EXPECT_FALSE(list->poll());
  EXPECT_THAT(polled, testing::ElementsAre(1));
  EXPECT_EQ(list->size(), 1u);
  // The second poll finishes request 2 and empties the list, yet returns false because the list
  // held one request when the poll began.
  EXPECT_FALSE(list->poll());
  EXPECT_TRUE(list->empty());
  // Both events have been waiting for this single run and arrive in the order they were raised.
  side.run();
  EXPECT_THAT(side.get<DoneLog>()->ids, testing::ElementsAre(1, 2));
}

}  // namespace
}  // namespace hal
