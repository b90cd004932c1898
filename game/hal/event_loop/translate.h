#pragma once
// SDL events as platform events. One SDL event gives zero, one or two platform events (mouse motion gives the
// cursor position, tag 16, and the raw motion, tag 33). Controller and joystick events are no platform events:
// they go to the gamepad sink.

#include <SDL2/SDL_events.h>

#include <vector>

#include "game/hal/platform/platform_event.h"

namespace hal {

bool is_gamepad_event(const SDL_Event& event);

// A size change carries the new client-area size in physical pixels (`pixel_width`, `pixel_height`) in the
// record's data1 and data2.
std::vector<PlatformEvent> translate_event(const SDL_Event& event, int pixel_width, int pixel_height);

}  // namespace hal
