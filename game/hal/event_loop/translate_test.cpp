/*
 * Sends events through SDL's real queue and checks the tags that the translation gives them. A
 * table covers the tags, and direct calls then check that coordinates, buttons and keys survive
 * and that a size change takes the pixel size passed in. The end checks which types count as
 * gamepad events.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "game/hal/event_loop/translate.h"

namespace hal {
namespace {

// Builds a window event, whose meaning lies in the sub-type and not in the type. The rest is
// zeroed.
SDL_Event window_event(std::uint8_t kind, int data1 = 0, int data2 = 0) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = kind;
  event.window.data1 = data1;
  event.window.data2 = data2;
  return event;
}

// Sets only the type, with all other fields zero; that is enough where the type alone decides the
// tag.
SDL_Event typed(std::uint32_t type) {
  SDL_Event event{};
  event.type = type;
  return event;
}

TEST(TranslateEvents, PushedSdlEventsBecomePlatformEvents) {
  // Only the event part of SDL is started, so the test needs no display.
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_Event motion = typed(SDL_MOUSEMOTION);
  motion.motion.x = 10;
  motion.motion.y = 20;
  motion.motion.xrel = -3;
  motion.motion.yrel = 4;
  SDL_Event button = typed(SDL_MOUSEBUTTONDOWN);
  button.button.button = SDL_BUTTON_RIGHT;
  button.button.state = SDL_PRESSED;
  SDL_Event key = typed(SDL_KEYDOWN);
  key.key.keysym.sym = SDLK_t;
  SDL_Event wheel = typed(SDL_MOUSEWHEEL);
  wheel.wheel.y = -1;

  struct Case {
    const char* name;
    SDL_Event event;
    std::vector<std::uint16_t> tags;
  };
  const Case cases[] = {
      {"key down", key, {0}},
      {"key up", typed(SDL_KEYUP), {1}},
      {"text input", typed(SDL_TEXTINPUT), {2}},
      {"text editing", typed(SDL_TEXTEDITING), {3}},
      {"size change", window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 100, 50), {5}},
      {"moved", window_event(SDL_WINDOWEVENT_MOVED), {6}},
      {"window close", window_event(SDL_WINDOWEVENT_CLOSE), {7}},
      {"quit (also SIGINT and SIGTERM)", typed(SDL_QUIT), {7}},
      {"focus gained", window_event(SDL_WINDOWEVENT_FOCUS_GAINED), {12}},
      {"focus lost", window_event(SDL_WINDOWEVENT_FOCUS_LOST), {12}},
      {"motion: position, then raw motion", motion, {16, 33}},
      {"entered", window_event(SDL_WINDOWEVENT_ENTER), {17}},
      {"left", window_event(SDL_WINDOWEVENT_LEAVE), {18}},
      {"wheel", wheel, {19}},
      {"button", button, {20}},
      {"display (scale) change", window_event(SDL_WINDOWEVENT_DISPLAY_CHANGED), {27}},
      {"exposed: no platform event", window_event(SDL_WINDOWEVENT_EXPOSED), {}},
  };
  for (const Case& c : cases) {
    // Empties the queue, so that the event polled below is the one pushed and not something SDL
    // queued itself, for example at start-up.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // SDL can have single types switched off; enabling the type keeps a case from depending on
    // SDL's defaults.
    SDL_EventState(c.event.type, SDL_ENABLE);
    // SDL_PushEvent takes a pointer to a non-const event, so the table's entry is copied first.
    SDL_Event pushed = c.event;
    ASSERT_EQ(SDL_PushEvent(&pushed), 1) << c.name << ": " << SDL_GetError();
    SDL_Event polled;
    ASSERT_EQ(SDL_PollEvent(&polled), 1) << c.name;
    ASSERT_EQ(polled.type, c.event.type) << c.name;
    const std::vector<PlatformEvent> events = translate_event(polled, 200, 100);
    std::vector<std::uint16_t> tags;
    for (const PlatformEvent& event : events) tags.push_back(event.tag);
    // Compares the full list, so order and number count as well: motion must give exactly 16 and
    // then 33, and an exposed window nothing.
    EXPECT_EQ(tags, c.tags) << c.name;
  }

  // Fields travel whole; a size change reports physical pixels.
  const auto moved = translate_event(motion, 0, 0);
  // The first event is read for the position and the second for the relative motion, as their
  // receivers would.
  EXPECT_EQ(moved[0].sdl.motion.x, 10);
  EXPECT_EQ(moved[1].sdl.motion.xrel, -3);
  EXPECT_EQ(moved[1].sdl.motion.yrel, 4);
  EXPECT_EQ(translate_event(button, 0, 0)[0].sdl.button.button, SDL_BUTTON_RIGHT);
  EXPECT_EQ(translate_event(key, 0, 0)[0].sdl.key.keysym.sym, SDLK_t);
  const auto resized = translate_event(window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 100, 50), 200, 100);
  // The event says 100 by 50 and the arguments 200 by 100. Getting 200 and 100 back shows that the
  // passed size wins over SDL's.
  EXPECT_EQ(resized[0].sdl.window.data1, 200);
  EXPECT_EQ(resized[0].sdl.window.data2, 100);

  for (std::uint32_t type : {SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERAXISMOTION, SDL_JOYAXISMOTION,
                             SDL_CONTROLLERDEVICEADDED, SDL_JOYDEVICEREMOVED})
    EXPECT_TRUE(is_gamepad_event(typed(type))) << type;
  // SDL_FINGERDOWN is the first value past the gamepad range and so tests its excluded end;
  // SDL_JOYAXISMOTION above tests the included start.
  for (std::uint32_t type : {SDL_KEYDOWN, SDL_MOUSEMOTION, SDL_FINGERDOWN, SDL_QUIT})
    EXPECT_FALSE(is_gamepad_event(typed(type))) << type;
  SDL_Quit();
}

}  // namespace
}  // namespace hal
