#include <gtest/gtest.h>

#include "base/log.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/gpu_instance.h"

namespace hal::gpu {
namespace {

Limits fake_limits() {
  Limits limits = required_limits();
  limits.max_storage_buffer_binding_size = 1u << 27;
  limits.max_buffer_size = 1u << 30;
  return limits;
}

class FakeAdapter final : public Adapter {
 public:
  FakeAdapter(std::string name, std::uint32_t device, DeviceType type) {
    info_.name = std::move(name);
    info_.device = device;
    info_.device_type = type;
  }
  AdapterInfo info() const override { return info_; }
  Limits limits() const override { return fake_limits(); }
  bool can_present(const Surface&) const override { return presents; }
  base::Result<std::shared_ptr<Device>, DeviceError> create_device() override {
    ++requests;
    if (fail) return base::Err(DeviceError{DeviceError::Kind::request_failed, "refused"});
    last_device = Device::stand_in(fake_limits());
    return last_device;
  }

  bool presents = true;
  bool fail = false;
  int requests = 0;
  std::shared_ptr<Device> last_device;

 private:
  AdapterInfo info_;
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::vector<std::shared_ptr<FakeAdapter>> adapters) : adapters_(std::move(adapters)) {}
  std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override {
    return {adapters_.begin(), adapters_.end()};
  }
  base::Result<std::shared_ptr<Surface>, std::string> create_surface(SDL_Window*) override {
    return std::make_shared<Surface>(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE);
  }
  void set_message_handler(MessageHandler) override {}

 private:
  std::vector<std::shared_ptr<FakeAdapter>> adapters_;
};

// Counts selection changes and constructions of a system that holds GPU objects.
struct Watch {
  int selection_changes = 0;
  int gpu_users_built = 0;
};
Watch* watch = nullptr;

class SelectionWatcher {
 public:
  static constexpr auto handlers() {
    return framework::handlers(framework::on<GpuSelectionChanged>(
        [](SelectionWatcher&, const GpuSelectionChanged&) { ++watch->selection_changes; }));
  }
};

class GpuUser {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<GpuDevice>>;
  explicit GpuUser(Dependencies dependencies) : device(dependencies.get<GpuDevice>()->shared_device()) {
    ++watch->gpu_users_built;
  }
  std::shared_ptr<Device> device;
};

struct Fixture {
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  framework::Context context;
  Watch counts;

  explicit Fixture(std::vector<std::shared_ptr<FakeAdapter>> list) : adapters(std::move(list)) {
    watch = &counts;
    context.flush(framework::InstallSystem::of<GpuBackendSource>(), framework::InstallSystem::of<SelectionWatcher>());
    context.get_mut<GpuBackendSource>()->set_factory(
        [list = adapters] { return std::unique_ptr<Backend>(std::make_unique<FakeBackend>(list)); });
    context.flush(framework::InstallSystem::of<GpuInstance>());
  }
  ~Fixture() { watch = nullptr; }

  // One dispatch's share of the loop: poll the requests, handle what they raised. True when none was pending.
  bool dispatch() {
    const bool was_empty = context.get_mut<GpuAdapterList>()->poll();
    context.run();
    if (was_empty) {
      context.get_mut<GpuInstance>()->maintain();
      context.run();
    }
    return was_empty;
  }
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
  EXPECT_EQ(names, (std::vector<std::string>{"discrete", "integrated", "cpu", "Vulkan"}));
  // An empty name is shown as the backend's, but the key keeps it empty.
  EXPECT_EQ(*instance->adapter_infos()[3].id.name, "");
  EXPECT_EQ(instance->adapter_infos()[3].id.id, 4u);
  EXPECT_EQ(instance->current_adapter(), 0);
  EXPECT_EQ(f.adapters[2]->requests, 1);
  EXPECT_EQ(*f.selection().name, "discrete");
  EXPECT_EQ(f.counts.selection_changes, 1);
}

TEST(GpuInstance, AbsentSelectionFallsBackToTheAdapterInUse) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::discrete_gpu)});
  f.settle();
  f.context.get_mut<GpuSelection>()->get_mut().selection = GpuId{kBackendVulkan, 1, std::make_shared<std::string>("b")};
  f.context.run();
  f.counts.selection_changes = 0;
  f.dispatch();  // the selection names no adapter: back to "a", in use
  EXPECT_EQ(*f.selection().name, "a");
  EXPECT_EQ(f.counts.selection_changes, 1);
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(f.adapters[0]->requests, 1);
}

TEST(GpuInstance, ChoosingTheAdapterInUseQueuesNothingButAForcedRequestDoes) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
  f.settle();
  auto instance = f.context.get_mut<GpuInstance>();
  instance->choose_gpu_adapter();
  instance->request_gpu_device(0, false);
  EXPECT_EQ(f.context.get<GpuAdapterList>()->size(), 0u);
  instance->request_gpu_device(0, true);
  EXPECT_EQ(f.context.get<GpuAdapterList>()->size(), 1u);
}

TEST(GpuInstance, SelectionChangeMovesTheDeviceAndRebuildsItsUsers) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::discrete_gpu)});
  f.settle();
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
  f.adapters[1]->fail = true;
  logging::Capture capture;
  f.context.get_mut<GpuSelection>()->get_mut().selection = f.context.get<GpuInstance>()->adapter_infos()[1].id;
  f.context.run();
  f.settle();
  EXPECT_EQ(f.adapters[1]->requests, 1);
  EXPECT_EQ(*f.selection().name, "a");
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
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
  f.adapters[0]->last_device->report({DeviceError::Kind::lost, "gone again"});
  f.settle();
  EXPECT_EQ(f.counts.gpu_users_built, 3);
}

TEST(GpuInstance, AnErrorAtTheFirstCountedDispatchIsAFirstLoss) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
  while (!f.dispatch()) {
  }
  ASSERT_EQ(f.context.get<GpuInstance>()->dispatch_count(), 1u);
  f.adapters[0]->last_device->report({DeviceError::Kind::lost, "early"});
  EXPECT_TRUE(f.dispatch());  // dispatch 2 handles it: no stop
  f.settle();
  EXPECT_EQ(f.adapters[0]->requests, 2);
}

TEST(GpuInstanceDeathTest, Stops) {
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
  EXPECT_DEATH(
      {
        Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
        f.adapters[0]->fail = true;
        f.settle();
      },
      "Failed to load device from adapter: DeviceError");
  EXPECT_DEATH(
      {
        Fixture f({});
        f.settle();
      },
      "No GPU adapter available.");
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
    f.context.flush(event, event);
  };
  EXPECT_DEATH(adapters_taken_twice(), "Adapter list was already taken.");
  auto device_taken_twice = [] {
    Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
    framework::EventBox event(on::DeviceReady{0, std::make_shared<const DeviceSlot>(Device::stand_in(fake_limits())),
                                              std::this_thread::get_id(), false, true});
    f.context.flush(event, event);
  };
  EXPECT_DEATH(device_taken_twice(), "Device and queue were already taken.");
  auto foreign_thread = [] {
    Fixture f({adapter("a", 1, DeviceType::discrete_gpu)});
    f.context.flush(on::AdaptersEnumerated{
        std::make_shared<const AdapterSlot>(std::vector<std::shared_ptr<Adapter>>{}), std::thread::id()});
  };
  EXPECT_DEATH(foreign_thread(), "GPU events must be handled on the thread that polled them.");
}

TEST(GpuInstance, RetainingSurfaceAdaptersMayMoveTheChoice) {
  Fixture f({adapter("a", 1, DeviceType::discrete_gpu), adapter("b", 2, DeviceType::integrated_gpu)});
  f.settle();
  f.adapters[0]->presents = false;
  auto surface = f.context.get_mut<GpuInstance>()->create_surface(nullptr);
  f.context.get_mut<GpuInstance>()->retain_surface_adapters(*surface);
  f.context.run();
  EXPECT_EQ(f.context.get<GpuInstance>()->adapter_infos().size(), 1u);
  EXPECT_EQ(f.pending(), 1u);  // a request for "b"
  f.settle();
  EXPECT_EQ(*f.selection().name, "b");
  EXPECT_EQ(f.context.get<GpuInstance>()->current_adapter(), 0);
}

}  // namespace
}  // namespace hal::gpu
