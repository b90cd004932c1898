/*
 * Registers component types under one lock, replacing the caller's id with the registry's size: 0,
 * then 1, and so on.
 */
#include "ecs/component.h"

#include <deque>
#include <mutex>

namespace ecs::detail {

const ComponentInfo& register_component(ComponentInfo info) {
  static std::mutex mutex;
  static std::deque<ComponentInfo> registry;  // a deque keeps addresses stable
  std::lock_guard lock(mutex);
  info.id = static_cast<ComponentId>(registry.size());
  return registry.emplace_back(info);
}

}  // namespace ecs::detail
