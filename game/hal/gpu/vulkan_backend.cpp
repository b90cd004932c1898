/*
 * Implements the GPU backend on Vulkan: it creates the instance, lists its physical devices as
 * adapters, makes window surfaces through SDL and opens a logical device with one queue for
 * graphics and compute. The instance lives in a shared state that the backend, adapters, surfaces
 * and devices each hold, so it is destroyed only after the last of them. Validation messages
 * arrive through a callback that finds its handlers in that same state. Failures to create
 * something come back as error values with a readable reason.
 */
#include "game/hal/gpu/vulkan_backend.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include "base/fatal.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/platform/startup_failure.h"

namespace hal::gpu {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Owns the instance and its debug messenger. Vulkan holds a raw pointer to this object for its
// callbacks, so it is kept behind a shared pointer and must not move.
struct InstanceState {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  // Set only when validation was asked for and the extension exists; it also decides whether
  // devices look up the object naming function.
  bool debug_utils = false;
  bool presentable = false;  // created with surface extensions
  std::mutex mutex;  // the layer may call back from any thread
  // Can be replaced while the backend runs, so it is read and written under the mutex.
  MessageHandler handler;
  // Set before the instance is created, so it also hears the messages of the creation itself.
  MessageHandler observer;

  // The messenger is a child of the instance and goes first. Its destroy function belongs to an
  // extension and has to be looked up through the instance. Both handles may be null when creation
  // stopped early.
  ~InstanceState() {
    if (messenger != VK_NULL_HANDLE) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy != nullptr) destroy(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }
};

// Called by the validation layer, possibly from several threads at once. Returning false lets the
// Vulkan call that caused the message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* state = static_cast<InstanceState*>(user);
  // The severity is a single bit and graver ones have higher values, so comparisons sort them: a
  // warning, 0x100, is below the error bit, 0x1000, and becomes a warning.
  const MessageSeverity level = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT     ? MessageSeverity::error
                                : severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT ? MessageSeverity::warning
                                                                                              : MessageSeverity::info;
  const std::string_view text = data->pMessage != nullptr ? data->pMessage : "";
  MessageHandler observer;
  MessageHandler handler;
  {
    // The handlers are copied under the lock and called after it is released. A handler may thus
    // call set_message_handler without deadlock, but one that has just been replaced can still
    // receive a message already under way.
    std::lock_guard lock(state->mutex);
    observer = state->observer;
    handler = state->handler;
  }
  if (observer) observer(level, text);
  if (handler) handler(level, text);
  return VK_FALSE;
}

// Describes the callback for both uses in create_vulkan_backend: the temporary messenger during
// instance creation and the standing one. The state must outlive whatever is made from it.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(InstanceState* state) {
  auto info = vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = &on_message;
  info.pUserData = state;
  return info;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Types without a counterpart, including values added by later Vulkan versions, become `other`.
DeviceType device_type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::integrated_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::discrete_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::cpu;
    default:
      return DeviceType::other;
  }
}

DeviceError refused(std::string message) { return {DeviceError::Kind::request_failed, std::move(message)}; }

// A physical device handle belongs to the instance and is never destroyed by itself; holding the
// state is what keeps it valid.
class VulkanAdapter final : public Adapter {
 public:
  VulkanAdapter(std::shared_ptr<InstanceState> state, VkPhysicalDevice physical)
      : state_(std::move(state)), physical_(physical) {}

  AdapterInfo info() const override {
    auto driver = vk_struct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // Chaining the driver structure lets one query fill both the general properties and the
    // driver's name and version text.
    properties.pNext = &driver;
    vkGetPhysicalDeviceProperties2(physical_, &properties);
    AdapterInfo info;
    info.name = properties.properties.deviceName;
    info.vendor = properties.properties.vendorID;
    info.device = properties.properties.deviceID;
    info.device_type = device_type_of(properties.properties.deviceType);
    info.driver = driver.driverName;
    info.driver_info = driver.driverInfo;
    info.backend = kBackendVulkan;
    return info;
  }

  Limits limits() const override {
    auto maintenance = vk_struct<VkPhysicalDeviceMaintenance4Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES);
    auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    properties.pNext = &maintenance;
    vkGetPhysicalDeviceProperties2(physical_, &properties);
    // Before Vulkan 1.3 nothing reports a buffer size limit; 2 GiB is what such devices commonly allow.
    const VkDeviceSize max_buffer =
        properties.properties.apiVersion >= VK_API_VERSION_1_3 ? maintenance.maxBufferSize : VkDeviceSize{1} << 31;
    return limits_of(properties.properties.limits, max_buffer);
  }

  // Asks each queue family in turn and stops at the first that can present to the surface. A
  // failed query counts as no support for that family.
  bool can_present(const Surface& surface) const override {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
    for (std::uint32_t family = 0; family < count; ++family) {
      VkBool32 supported = VK_FALSE;
      if (vkGetPhysicalDeviceSurfaceSupportKHR(physical_, family, surface.vk_surface(), &supported) == VK_SUCCESS &&
          supported == VK_TRUE)
        return true;
    }
    return false;
  }

  VkPhysicalDevice vk_physical_device() const override { return physical_; }

  // Checks everything required before creating anything, so that a refusal can name what is
  // missing. Then it fills a device core step by step and wraps it in a Device.
  base::Result<std::shared_ptr<Device>, DeviceError> create_device() override {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical_, &properties);
    // Comes first because the rest relies on Vulkan 1.3: the feature structure queried below and
    // the use of synchronisation 2 without an extension.
    if (properties.apiVersion < VK_API_VERSION_1_3) return base::Err(refused("The adapter lacks Vulkan 1.3."));
    if (auto unmet = first_unmet_limit(limits()))
      return base::Err(refused(fmt::format("The adapter does not meet the limit {}.", *unmet)));

    // The structures are linked from `has` through `has12` to `has13`, so one query fills all
    // three. The links have to be in place before the call.
    auto has13 = vk_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    auto has12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    has12.pNext = &has13;
    auto has = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    has.pNext = &has12;
    vkGetPhysicalDeviceFeatures2(physical_, &has);
    if (!has.features.robustBufferAccess) return base::Err(refused("The adapter lacks robust buffer access."));
    if (!has13.robustImageAccess) return base::Err(refused("The adapter lacks robust image access."));
    if (!has12.timelineSemaphore) return base::Err(refused("The adapter lacks timeline semaphores."));
    if (!has13.synchronization2) return base::Err(refused("The adapter lacks synchronisation 2."));

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
    // The family count serves as the mark for "none found", since valid indices end one below it.
    std::uint32_t family = family_count;
    for (std::uint32_t i = 0; i < family_count; ++i) {
      const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
      // Both bits must be present in the same family. With family 0 offering transfer only and
      // family 1 offering graphics, compute and transfer, the result is 1.
      if ((families[i].queueFlags & wanted) == wanted) {
        family = i;
        break;
      }
    }
    if (family == family_count) return base::Err(refused("The adapter has no graphics and compute queue."));

    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> available(extension_count);
    vkEnumerateDeviceExtensionProperties(physical_, nullptr, &extension_count, available.data());
    std::vector<const char*> extensions;
    // The swapchain extension builds on the instance's surface extension, so it is considered only
    // when the instance was created for presenting. One the device lacks is left out instead of
    // failing; the core records below which were enabled.
    if (state_->presentable)
      for (const char* name : {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME})
        if (has_extension(available, name)) extensions.push_back(name);

    // Only the features in use are switched on, in a fresh chain rather than by passing back the
    // queried one. Dynamic rendering is copied from the query because asking for an unsupported
    // feature would make device creation fail.
    auto want13 = vk_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    want13.robustImageAccess = VK_TRUE;
    want13.synchronization2 = VK_TRUE;
    want13.dynamicRendering = has13.dynamicRendering;  // render passes without render-pass objects
    auto want12 = vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    want12.timelineSemaphore = VK_TRUE;
    want12.pNext = &want13;
    auto want = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    want.features.robustBufferAccess = VK_TRUE;
    want.pNext = &want12;

    const float priority = 1.0f;
    auto queue_info = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    // The features travel in the extension chain, which requires the older `pEnabledFeatures`
    // pointer to stay null, as the zeroed structure leaves it.
    info.pNext = &want;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();

    auto core = std::make_shared<detail::DeviceCore>();
    // The core holds the instance state, so a device stays usable after its backend and adapter
    // are gone.
    core->instance_keepalive = state_;
    core->instance = state_->instance;
    core->physical = physical_;
    core->family = family;
    core->limits = limits();
    vkGetPhysicalDeviceMemoryProperties(physical_, &core->memory);
    const VkResult created = vkCreateDevice(physical_, &info, nullptr, &core->device);
    if (created != VK_SUCCESS) {
      // After a failure the handle's content means nothing, so it is set to null before the core
      // is released.
      core->device = VK_NULL_HANDLE;
      return base::Err(refused(fmt::format("Creating the device failed with Vulkan result {}.", int(created))));
    }
    // Index 0 is the single queue requested above for this family.
    vkGetDeviceQueue(core->device, family, 0, &core->queue);
    // Turns the enabled names into two flags. The swapchain code needs the first to present and
    // the second to view images in another format.
    for (const char* name : extensions) {
      core->swapchain |= std::strcmp(name, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
      core->swapchain_mutable_format |= std::strcmp(name, VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME) == 0;
    }
    // The naming function is usable only when the instance enabled the debug extension, so
    // otherwise the lookup is skipped.
    if (state_->debug_utils)
      core->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
          vkGetDeviceProcAddr(core->device, "vkSetDebugUtilsObjectNameEXT"));
    core->name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device), "Device");

    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets command buffers be reset one by one instead of only with the whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = family;
    if (vkCreateCommandPool(core->device, &pool, nullptr, &core->pool) != VK_SUCCESS)
      return base::Err(refused("Creating the command pool failed."));
    // A semaphore is binary unless this structure is chained to it. The zeroed initial value makes
    // the timeline start at 0.
    auto timeline_type = vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    timeline_type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    auto timeline = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    timeline.pNext = &timeline_type;
    if (vkCreateSemaphore(core->device, &timeline, nullptr, &core->timeline) != VK_SUCCESS)
      return base::Err(refused("Creating the timeline semaphore failed."));
    return std::make_shared<Device>(std::move(core));
  }

 private:
  std::shared_ptr<InstanceState> state_;
  VkPhysicalDevice physical_;
};

class VulkanBackend final : public Backend {
 public:
  explicit VulkanBackend(std::shared_ptr<InstanceState> state) : state_(std::move(state)) {}

  // Lists each physical device, including those create_device would refuse, so a caller can still
  // show them. Without devices the list is empty.
  std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override {
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(state_->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> physical(count);
    vkEnumeratePhysicalDevices(state_->instance, &count, physical.data());
    std::vector<std::shared_ptr<Adapter>> adapters;
    for (VkPhysicalDevice device : physical) adapters.push_back(std::make_shared<VulkanAdapter>(state_, device));
    return adapters;
  }

  // The instance must have been created with the window system's surface extensions; otherwise SDL
  // reports an error, which is passed on. The surface takes a share of the instance state because
  // it has to be destroyed before the instance.
  base::Result<std::shared_ptr<Surface>, std::string> create_surface(SDL_Window* window) override {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (SDL_Vulkan_CreateSurface(window, state_->instance, &surface) != SDL_TRUE)
      return base::Err(std::string(SDL_GetError()));
    return std::make_shared<Surface>(state_, state_->instance, surface);
  }

  // Replaces the previous handler; an empty one turns delivery off. The observer given at creation
  // is not affected.
  void set_message_handler(MessageHandler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
  }

 private:
  std::shared_ptr<InstanceState> state_;
};

}  // namespace

// A surface without a handle, as tests make, has nothing to destroy.
Surface::~Surface() {
  if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
}

// The instance extensions needed to present to SDL windows. An empty list means presenting is not
// possible, and create_vulkan_backend then makes an instance without that ability.
std::vector<std::string> window_surface_extensions() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return {};
  // Being static, the load is tried once per process and its outcome is kept, failure included.
  // The video check stands before it so that a call made too early does not use up the attempt.
  static const bool loaded = SDL_Vulkan_LoadLibrary(nullptr) == 0;
  if (!loaded) return {};
  unsigned int count = 0;
  if (SDL_Vulkan_GetInstanceExtensions(nullptr, &count, nullptr) != SDL_TRUE) return {};
  std::vector<const char*> names(count);
  if (SDL_Vulkan_GetInstanceExtensions(nullptr, &count, names.data()) != SDL_TRUE) return {};
  // Copies the names into strings that the caller owns, cut to the count reported by the second
  // call.
  return {names.begin(), names.begin() + count};
}

// Fills the shared state first, then the instance, then the messenger. Returning early at any
// point releases the state, whose destructor undoes what had been created.
base::Result<std::unique_ptr<Backend>, std::string> create_vulkan_backend(VulkanOptions options) {
  auto state = std::make_shared<InstanceState>();
  state->observer = std::move(options.observer);
  state->presentable = !options.surface_extensions.empty();

  std::uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());

  std::vector<const char*> extensions;
  // These pointers borrow the text in `options`, which stays alive until the function returns.
  for (const std::string& name : options.surface_extensions) extensions.push_back(name.c_str());
  state->debug_utils = options.validation && has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (state->debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  std::vector<const char*> layers;
  // When validation is requested, a missing layer or debug extension is an error rather than a
  // silent run without checks.
  if (options.validation) {
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layer_list(count);
    vkEnumerateInstanceLayerProperties(&count, layer_list.data());
    const bool found = std::any_of(layer_list.begin(), layer_list.end(), [](const VkLayerProperties& layer) {
      return std::strcmp(layer.layerName, kValidationLayer) == 0;
    });
    if (!found) return base::Err(std::string("The validation layer is not installed."));
    if (!state->debug_utils) return base::Err(std::string("The debug utilities extension is missing."));
    layers.push_back(kValidationLayer);
  }

  auto application = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  application.pApplicationName = "Brickray";
  application.pEngineName = "Brickray";
  // The version the application is written for. Devices with an older version are still listed,
  // and create_device turns them down.
  application.apiVersion = VK_API_VERSION_1_3;

  const VkValidationFeatureEnableEXT enabled[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  auto features = vk_struct<VkValidationFeaturesEXT>(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT);
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = enabled;
  VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info(state.get());
  messenger.pNext = &features;

  auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  // The chain runs from the instance info to the messenger and on to the validation features. A
  // messenger chained here covers the creation and destruction of the instance, which the standing
  // one cannot, since it exists only in between.
  info.pNext = options.validation ? &messenger : nullptr;
  info.pApplicationInfo = &application;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  const VkResult result = vkCreateInstance(&info, nullptr, &state->instance);
  if (result != VK_SUCCESS) {
    // Null tells the state's destructor that there is no instance to destroy.
    state->instance = VK_NULL_HANDLE;
    const std::string reason = fmt::format("Creating the Vulkan instance failed with result {}.", int(result));
    return base::Err(explain_startup_failure(missing_when_instance_fails(result), reason));
  }
  if (state->debug_utils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(state->instance, "vkCreateDebugUtilsMessengerEXT"));
    // Built anew without the feature chain, which applies to instance creation only.
    VkDebugUtilsMessengerCreateInfoEXT standing = messenger_info(state.get());
    if (create == nullptr || create(state->instance, &standing, nullptr, &state->messenger) != VK_SUCCESS)
      return base::Err(std::string("Creating the debug messenger failed."));
  }
  return std::unique_ptr<Backend>(std::make_unique<VulkanBackend>(std::move(state)));
}

}  // namespace hal::gpu
