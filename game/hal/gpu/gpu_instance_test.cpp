/*
 * Drives GpuInstance inside a framework context, with fake adapters standing where Vulkan's would
 * be. A Fixture installs the backend source, swaps in the fake factory and only then installs
 * GpuInstance, so enumeration and device requests go through the usual cycle of poll, events and
 * maintain. The tests change the selection, make an adapter refuse or stop presenting, or report
 * an error on a device, then step dispatches and compare request counts, the adapter index, the
 * selection and the log. Event and construction counts reach the test through the file-wide watch
 * pointer, which is set only while a Fixture lives.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/gpu/testing/fake_gpu.h"

namespace hal::gpu {
namespace {

using testing::FakeAdapter;
using testing::FakeBackend;
using testing::fake_limits;

// Counts selection changes and constructions of a system that holds GPU objects.
struct Watch {
  int selection_changes = 0;
  int gpu_users_built = 0;
};
// The context constructs the systems itself, so they cannot be handed the counters; this global is
// how they find them. It holds one Fixture's counters at a time, so two Fixtures must not overlap.
Watch* watch = nullptr;

class SelectionWatcher {
 public:
  static constexpr auto handlers() {
    return framework::handlers(framework::on<GpuSelectionChanged>(
        [](SelectionWatcher&, const GpuSelectionChanged&) { ++watch->selection_changes; }));
  }
};

// Takes its device once, in the constructor, and keeps it. It can only follow a device change by
// being rebuilt, which makes gpu_users_built a count of the devices it has been given.
class GpuUser {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<GpuDevice>>;
  explicit GpuUser(Dependencies dependencies) : device(dependencies.get<GpuDevice>()->shared_device()) {
    ++watch->gpu_users_built;
  }
  std::shared_ptr<Device> device;
};

struct Fixture {
  // The same objects the backend hands to GpuInstance, kept in the order the test listed them.
  // GpuInstance sorts its own list, so an index here equals an adapter index there only when the
  // test lists them in rank order.
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  framework::Context context;
  Watch counts;

  explicit Fixture(std::vector<std::shared_ptr<FakeAdapter>> list) : adapters(std::move(list)) {
    watch = &counts;
    // The watcher goes in before GpuInstance so that the very first choice of an adapter is
    // counted too.
    context.flush(framework::InstallSystem::of<GpuBackendSource>(), framework::InstallSystem::of<SelectionWatcher>());
    // Must come before GpuInstance is installed: enumeration is already queued once that install
    // returns, so a factory set later would come too late.
    context.get_mut<GpuBackendSource>()->set_factory(FakeBackend::factory(adapters));
    context.flush(framework::InstallSystem::of<GpuInstance>());
  }
  ~Fixture() { watch = nullptr; }

  // One dispatch's share of the loop: poll the requests, handle what they raised. True when none was pending.
  bool dispatch() {
    // The emptiness is taken before the events run, because handling them may queue a new request.
    // A dispatch that completes a request therefore returns false and does not reach maintain,
    // which is why it is not counted.
    const bool was_empty = context.get_mut<GpuAdapterList>()->poll();
    context.run();
    if (was_empty) {
      context.get_mut<GpuInstance>()->maintain();
      // maintain can change the selection or raise events of its own; this second run delivers
      // them within the same dispatch.
      context.run();
    }
    return was_empty;
  }
  // Needs both an empty poll and an empty list afterwards, since maintain may have just queued a
  // request during a dispatch that started empty. The bound of ten keeps a request that is renewed
  // on every dispatch from hanging the test; the loop then ends quietly and the checks after it
  // have to notice.
  void settle() {
    for (int i = 0; i < 10; ++i)
      if (dispatch() && pending() == 0) return;
  }
  std::size_t pending() { return context.get<GpuAdapterList>()->size(); }
  GpuId selection() { return context.get<GpuSelection>()->get().selection; }
};

std::shared_ptr<FakeAdapter> adapter(std::string name, std::uint32_t id, DeviceType type) {
  return std::make_shared<FakeAdapter>(std::move(name), id, type);
}

TEST(GpuInstance, SortsAdaptersAndChoosesTheFirstByDefault) {
  Fixture f({adapter("cpu", 1, DeviceType::cpu), adapter("integrated", 2, DeviceType::integrated_gpu),
             adapter("discrete", 3, DeviceType::discrete_gpu), adapter("", 4, DeviceType::cpu)});
  EXPECT_EQ(f.pending(), 1u);  // the enumeration
  f.settle();
  auto instance = f.context.get<GpuInstance>();
  std::vector<std::string> names;
  for (const GpuInfo& info : instance->adapter_infos()) names.push_back(info.info.name);
  // The two CPU adapters, "cpu" and the unnamed one, share a rank and so keep their enumeration
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"discrete", "integrated", "cpu", "Vulkan"}));
  // An empty name is shown as the backend's, but the key keeps it empty.
  EXPECT_EQ(*instance->adapter_infos()[3].id.name, "");
  EXPECT_EQ(instance->adapter_infos()[3].id.id, 4u);
  EXPECT_EQ(instance->current_adapter(), 0);
  // Index 2 is the discrete adapter in the test's own list, although it is index 0 in the
  // instance.
  EXPECT_EQ(f.adapters[2]->requests, 1);
  EXPECT_EQ(*f.selection().name, "discrete");
  EXPECT_EQ(f.counts.selection_changes, 1);
}

TEST(GpuInstance, AbsentSelectionFallsBackToTheAdapterInUse) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::discrete_gpu)});
  f.settle();
  // Id 1 belongs to "a" and the name to "b", so this key matches neither adapter: both parts have
  // to agree.
  f.context.get_mut<GpuSelection>()->get_mut().selection = GpuId{kBackendVulkan, 1, std::make_shared<std::string>("b")};
  f.context.run();
  // Drops the change the test itself just made, so that the count below covers only the fallback.
  f.counts.selection_changes = 0;
  f.dispatch();  // the selection names no adapter: back to "a", in use
  EXPECT_EQ(*f.selection().name, "a");
  EXPECT_EQ(f.counts.selection_changes, 1);
  EXPECT_EQ(f.pending(), 0u);
  // Still the single request from start-up: going back to the adapter in use needs no new device.
  EXPECT_EQ(f.adapters[0]->requests, 1);
}

TEST(GpuInstance, ChoosingTheAdapterInUseQueuesNothingButAForcedRequestDoes) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
  f.settle();
  auto instance = f.context.get_mut<GpuInstance>();
  instance->choose_gpu_adapter();
  instance->request_gpu_device(0, false);
  EXPECT_EQ(f.context.get<GpuAdapterList>()->size(), 0u);
  // Force is what lets a lost device be replaced on the same adapter, where an ordinary request
  // would be dropped as already satisfied.
  instance->request_gpu_device(0, true);
  EXPECT_EQ(f.context.get<GpuAdapterList>()->size(), 1u);
}

TEST(GpuInstance, SelectionChangeMovesTheDeviceAndRebuildsItsUsers) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::discrete_gpu)});
  f.settle();
  // Only after settle: installing GpuUser brings in GpuDevice, which takes the pending device when
  // it is built and stops if there is none.
  f.context.flush(framework::InstallSystem::of<GpuUser>());
  EXPECT_EQ(f.counts.gpu_users_built, 1);
  EXPECT_EQ(f.context.get<GpuUser>()->device, f.adapters[0]->last_device);

  f.context.get_mut<GpuSelection>()->get_mut().selection = f.context.get<GpuInstance>()->adapter_infos()[1].id;
  f.context.run();
  f.settle();
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 1);
  EXPECT_EQ(f.counts.gpu_users_built, 2);
  EXPECT_EQ(f.context.get<GpuUser>()->device, f.adapters[1]->last_device);
}

TEST(GpuInstance, FailedNonForcedRequestKeepsTheDeviceAndTheSelection) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::discrete_gpu)});
  f.settle();
  f.context.flush(framework::InstallSystem::of<GpuUser>());
  // Set once "a" already has a device, so this refusal must leave that device in use and not start
  // the search through the ranks.
  f.adapters[1]->refusal = "refused";
  logging::Capture capture;
  f.context.get_mut<GpuSelection>()->get_mut().selection = f.context.get<GpuInstance>()->adapter_infos()[1].id;
  f.context.run();
  f.settle();
  EXPECT_EQ(f.adapters[1]->requests, 1);
  EXPECT_EQ(*f.selection().name, "a");
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
  // No rebuild: users keep the device they hold when a request fails.
  EXPECT_EQ(f.counts.gpu_users_built, 1);
  EXPECT_TRUE(capture.contains("Failed to load device from adapter GpuInfo { id: GpuId { backend_id: 1, id: 2, "
                               "name: \"b\" }"));
  EXPECT_TRUE(capture.contains("; falling back to adapter GpuInfo { id: GpuId { backend_id: 1, id: 1, name: \"a\""));
  EXPECT_TRUE(capture.contains(". Reason: DeviceError { kind: RequestFailed, message: \"refused\" }"));
}

TEST(GpuInstance, OneDeviceErrorRebuildsOnANewDevice) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
  f.settle();
  f.context.flush(framework::InstallSystem::of<GpuUser>());
  // Holding the first device keeps its address from being reused, so the inequality below really
  // proves that a new one was made.
  const std::shared_ptr<Device> first = f.adapters[0]->last_device;
  logging::Capture capture;
  first->report({DeviceError::Kind::lost, "gone"});
  EXPECT_TRUE(capture.contains("GPU device error: gone"));
  EXPECT_TRUE(f.dispatch());  // counted: the forced request is queued
  EXPECT_EQ(f.pending(), 1u);
  EXPECT_FALSE(f.dispatch());  // the request completes; not counted
  EXPECT_EQ(f.adapters[0]->requests, 2);
  EXPECT_EQ(f.counts.gpu_users_built, 2);
  EXPECT_NE(f.context.get<GpuUser>()->device, first);
  // A later, separate error is a first loss again.
  EXPECT_TRUE(f.dispatch());
  // The quiet dispatch just before is what separates the losses. If the first was handled at
  // counted dispatch n, that one was n + 1 and this loss is handled at n + 2, so it is not an
  // error on the dispatch right after.
  f.adapters[0]->last_device->report({DeviceError::Kind::lost, "gone again"});
  f.settle();
  EXPECT_EQ(f.counts.gpu_users_built, 3);
}

TEST(GpuInstance, AnErrorAtTheFirstCountedDispatchIsAFirstLoss) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
  // Stops at the first dispatch that finds nothing pending, which is the first one maintain
  // counts. settle would do the same here, but the test depends on the count being exactly 1.
  while (!f.dispatch()) {
  }
  ASSERT_EQ(f.context.get<GpuInstance>()->dispatch_count(), 1u);
  // No loss has been handled yet and last_loss_dispatch_ is empty, so a low dispatch count must
  // not be mistaken for the one following a loss.
  f.adapters[0]->last_device->report({DeviceError::Kind::lost, "early"});
  EXPECT_TRUE(f.dispatch());  // dispatch 2 handles it: no stop
  f.settle();
  EXPECT_EQ(f.adapters[0]->requests, 2);
}

TEST(GpuInstanceDeathTest, Stops) {
  // The loss "one" is handled at counted dispatch n. The dispatch that delivers the new device is
  // not counted, so "two" is met at n + 1, directly after, and that stops the program.
  EXPECT_DEATH(
      {
        Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
        f.settle();
        f.adapters[0]->last_device->report({DeviceError::Kind::lost, "one"});
        f.dispatch();
        f.dispatch();  // the new device arrives (not counted)
        f.adapters[0]->last_device->report({DeviceError::Kind::lost, "two"});
        f.dispatch();
      },
      "GPU context lost repeatedly; aborting.");
  // The forced request goes to the adapter already in use, so there is no other device to fall
  // back to and the refusal is fatal.
  EXPECT_DEATH(
      {
        Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
        f.settle();
        f.adapters[0]->refusal = "gone for good";
        f.adapters[0]->last_device->report({DeviceError::Kind::lost, "lost"});
        f.settle();  // the forced request for the same adapter fails
      },
      "Failed to load device from adapter: DeviceError \\{ kind: RequestFailed, message: \"gone for good\"");
  EXPECT_DEATH(
      {
        Fixture f({});
        f.settle();
      },
      "No GPU adapter available.");
  // Without settle the device request has not completed, so GpuDevice finds nothing to take.
  EXPECT_DEATH(
      {
        Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
        f.context.flush(framework::InstallSystem::of<GpuDevice>());
      },
      "Device and queue were not loaded.");
  using AdapterSlot = framework::TakeOnce<std::vector<std::shared_ptr<Adapter>>>;
  using DeviceSlot = framework::TakeOnce<base::Result<std::shared_ptr<Device>, DeviceError>>;
  auto adapters_taken_twice = [] {
    Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
    std::vector<std::shared_ptr<Adapter>> list{adapter("b", 2, DeviceType::cpu)};
    framework::EventBox event(
        on::AdaptersEnumerated{std::make_shared<const AdapterSlot>(std::move(list)), std::this_thread::get_id()});
    // Both deliveries share one slot through the shared pointer. The first empties it, and the
    // second must stop rather than carry on with an empty list.
    f.context.flush(event, event);
  };
  EXPECT_DEATH(adapters_taken_twice(), "Adapter list was already taken.");
  auto device_taken_twice = [] {
    Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
    // Built as a successful, unforced result for adapter 0, polled on this thread, so that the
    // first delivery is accepted and only the second one stops.
    framework::EventBox event(on::DeviceReady{0, std::make_shared<const DeviceSlot>(Device::stand_in(fake_limits())),
                                              std::this_thread::get_id(), false, true, nullptr});
    f.context.flush(event, event);
  };
  EXPECT_DEATH(device_taken_twice(), "Device and queue were already taken.");
  auto foreign_thread = [] {
    Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
    // A default thread id stands for no running thread, so it can never equal the handling
    // thread's id.
    f.context.flush(on::AdaptersEnumerated{
        std::make_shared<const AdapterSlot>(std::vector<std::shared_ptr<Adapter>>{}), std::thread::id()});
  };
  EXPECT_DEATH(foreign_thread(), "GPU events must be handled on the thread that polled them.");
}

// The result points into the given lines, so the caller has to keep that vector alive and
// unchanged while using it.
std::vector<const logging::Line*> warnings(const std::vector<logging::Line>& lines) {
  std::vector<const logging::Line*> found;
  for (const logging::Line& line : lines)
    if (line.level == logging::Level::warn) found.push_back(&line);
  return found;
}

// One GPU listed twice (two driver manifests, or two identical cards) gives two adapters with one GpuId. The
// refresh after the window's surface must take the adapter the choice took, or it asks for a device on every
// dispatch and start-up never ends.
TEST(GpuInstance, TwinAdaptersAgreeOnTheAdapterInUse) {
  // Equal name, id and type: neither the key nor the rank tells the two apart, only their position
  // does.
  Fixture f({adapter("twin", 7, DeviceType::cpu), adapter("twin", 7, DeviceType::cpu)});
  f.settle();
  ASSERT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
  auto surface = f.context.get_mut<GpuInstance>()->create_surface(nullptr);
  f.context.get_mut<GpuInstance>()->retain_surface_adapters(*surface);
  f.context.run();
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
  f.settle();
  // One request over both twins together, so the later settle did not ask the second one either.
  EXPECT_EQ(testing::requests_of(f.adapters), 1);
}

// A driver too old for the renderer refuses the device; before the first device, the next adapter in rank order is
// asked, with one warning per refusal, and the refresh that follows keeps the adapter that worked.
TEST(GpuInstance, ARefusedAdapterPassesTheChoiceToTheNextInRank) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<FakeAdapter>> adapters;  // in rank order
    std::vector<std::string> refusals;                   // per adapter, empty: it works
    // Also the number of refusals, since in each case the adapters ranked before the chosen one
    // refuse.
    std::int64_t chosen;
  };
  const std::vector<Case> cases = {
      {"discrete refuses",
       {adapter("discrete", 1, DeviceType::discrete_gpu), adapter("integrated", 2, DeviceType::integrated_gpu),
        adapter("cpu", 3, DeviceType::cpu)},
       {"The adapter lacks Vulkan 1.3.", "", ""},
       1},
      {"two refuse",
       {adapter("discrete", 1, DeviceType::discrete_gpu), adapter("integrated", 2, DeviceType::integrated_gpu),
        adapter("cpu", 3, DeviceType::cpu)},
       {"The adapter lacks Vulkan 1.3.", "The adapter lacks synchronisation 2.", ""},
       2},
      // One GPU under an old and a new driver: the same GpuId, and only the second works.
      {"twin refuses",
       {adapter("twin", 7, DeviceType::discrete_gpu), adapter("twin", 7, DeviceType::discrete_gpu)},
       {"The adapter lacks timeline semaphores.", ""},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusals must be in place before the Fixture starts asking for devices. The cases are
    // const, but the adapters behind the shared pointers are not.
    for (std::size_t i = 0; i < c.adapters.size(); ++i) c.adapters[i]->refusal = c.refusals[i];
    logging::Capture capture;
    Fixture f(c.adapters);
    f.settle();
    auto surface = f.context.get_mut<GpuInstance>()->create_surface(nullptr);
    f.context.get_mut<GpuInstance>()->retain_surface_adapters(*surface);
    f.context.run();
    f.settle();
    EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), c.chosen);
    // The twins have equal ids, so this check passes for either of them; the index check above is
    // what tells which one is in use.
    EXPECT_EQ(f.selection(), f.context.get<GpuInstance>()->adapter_infos()[static_cast<std::size_t>(c.chosen)].id);
    // The adapter that worked was asked once; each refusing adapter once, with one warning each.
    EXPECT_EQ(testing::requests_of(f.adapters), c.chosen + 1);
    // With the total above, this leaves exactly the refused requests for the others: when two
    // refuse, 3 requests in all, 1 of them here.
    EXPECT_EQ(f.adapters[static_cast<std::size_t>(c.chosen)]->requests, 1);
    f.context.flush(framework::InstallSystem::of<GpuUser>());
    EXPECT_EQ(f.context.get<GpuUser>()->device, f.adapters[static_cast<std::size_t>(c.chosen)]->last_device);
    // A named copy, because the warnings found next point into it.
    const std::vector<logging::Line> lines = capture.lines();
    const auto warned = warnings(lines);
    ASSERT_EQ(warned.size(), static_cast<std::size_t>(c.chosen));
    // Warning i names adapter i as refused and i + 1 as the next to ask. When two refuse, the ids
    // run 1 to 2 and then 2 to 3.
    for (std::size_t i = 0; i < warned.size(); ++i) {
      EXPECT_NE(warned[i]->message.find("Failed to load device from adapter GpuInfo { id: GpuId { backend_id: 1, id: " +
                                        std::to_string(f.adapters[i]->info().device)),
                std::string::npos)
          << warned[i]->message;
      EXPECT_NE(warned[i]->message.find("; falling back to adapter GpuInfo { id: GpuId { backend_id: 1, id: " +
                                        std::to_string(f.adapters[i + 1]->info().device)),
                std::string::npos)
          << warned[i]->message;
      EXPECT_NE(warned[i]->message.find("Reason: DeviceError { kind: RequestFailed, message: \"" + c.refusals[i]),
                std::string::npos)
          << warned[i]->message;
    }
  }
}

TEST(GpuInstanceDeathTest, EveryAdapterRefusingStopsNamingEachReason) {
  // No device exists yet, so the first refusal moves on to "cpu" and the second leaves nobody to
  // ask. The message lists both in the order they refused, and the dots and brackets are escaped
  // because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        Fixture f({adapter("discrete", 1, DeviceType::discrete_gpu), adapter("cpu", 2, DeviceType::cpu)});
        f.adapters[0]->refusal = "The adapter lacks Vulkan 1.3.";
        f.adapters[1]->refusal = "The adapter lacks robust image access.";
        f.settle();
      },
      "Failed to load device from any adapter: \"discrete\" \\(The adapter lacks Vulkan 1\\.3\\.\\), "
      "\"cpu\" \\(The adapter lacks robust image access\\.\\)");
}

TEST(GpuInstance, RetainingSurfaceAdaptersMayMoveTheChoice) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::integrated_gpu)});
  f.settle();
  // "a" is in use by now; dropping it must move the choice even though its device still works.
  f.adapters[0]->presents = false;
  auto surface = f.context.get_mut<GpuInstance>()->create_surface(nullptr);
  f.context.get_mut<GpuInstance>()->retain_surface_adapters(*surface);
  f.context.run();
  EXPECT_EQ(f.context.get<GpuInstance>()->adapter_infos().size(), 1u);
  EXPECT_EQ(f.pending(), 1u);  // a request for "b"
  f.settle();
  EXPECT_EQ(*f.selection().name, "b");
  // "b" was at index 1 and moves to 0 once "a" is gone, so an index remembered from before the
  // retain would be wrong.
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
}

}  // namespace
}  // namespace hal::gpu
