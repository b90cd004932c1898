#pragma once
// The window's title, fullscreen and visibility flags and the cursor's grab mode. The window backend applies all
// four on every change; only the pointer lock changes anything (grab) after start.

#include <string>

#include "framework/resource.h"

namespace hal {

struct CursorStateChanged {};

struct CursorStateFields {
  std::string title;
  bool grab = false;  // confined to the window and hidden
  bool fullscreen = false;
  bool visible = true;
};

class CursorState : public framework::Resource<CursorStateFields, CursorStateChanged> {
 public:
  using Resource::Resource;
};

}  // namespace hal
