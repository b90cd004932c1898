#pragma once
// The server's modding systems: installing Modding installs the mod host (with its Logger interface).

#include "framework/context.h"
#include "game/modding/mod_host.h"

namespace modding {

class ModdingMarker {};

class Modding {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<ModHost>, framework::Shared<ModdingMarker>>;
  explicit Modding(framework::ContextHandle context) : context_(std::move(context)) {}

 private:
  framework::ContextHandle context_;
};

}  // namespace modding
