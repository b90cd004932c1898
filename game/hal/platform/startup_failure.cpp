/*
 * Turns a failed start into the text shown to the user. The two missing_when functions sort a
 * failure into a Missing value, which explain_startup_failure renders as advice.
 * explain_video_failure works from the forced driver names instead and hands over to that renderer
 * when a display is what is missing. The platform's own reason is kept in every result.
 */
#include "game/hal/platform/startup_failure.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace hal {
namespace {

// As the window shell matches driver names.
bool same_driver(std::string_view a, std::string_view b) {
  // The casts matter because std::tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

template <typename Drivers>
bool one_of(std::string_view name, const Drivers& drivers) {
  return std::ranges::any_of(drivers, [&](std::string_view driver) { return same_driver(name, driver); });
}

constexpr std::string_view kStandIns[] = {"offscreen", "dummy"};
constexpr std::string_view kDisplayServers[] = {"x11", "wayland"};

// The names in SDL_VIDEODRIVER in the order they are tried; the window shell stops reading at an empty one.
std::vector<std::string_view> forced_drivers(std::string_view forced) {
  // The views point into the caller's string, which must outlive them. "x11,,dummy" yields just
  // x11, and a leading comma yields no names.
  std::vector<std::string_view> names;
  while (!forced.empty()) {
    const std::size_t comma = forced.find(',');
    // Without a comma, find gives npos and substr takes all that is left.
    const std::string_view name = forced.substr(0, comma);
    if (name.empty()) break;
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    forced.remove_prefix(comma + 1);
  }
  return names;
}

std::string driver_failure(std::string_view name, std::string_view what, std::span<const std::string> drivers,
                           std::string_view reason) {
  std::string text = "Video driver \"" + std::string(name) + "\" " + std::string(what) + ": unset SDL_VIDEODRIVER";
  std::string others;
  for (const std::string& driver : drivers) {
    // The failing driver is not offered as its own replacement: KMSDRM out of x11, KMSDRM, wayland
    // suggests "x11, wayland".
    if (same_driver(driver, name)) continue;
    others += others.empty() ? "" : ", ";
    others += driver;
  }
  if (!others.empty()) text += " or set it to one of " + others;
  text += ". Reason: ";
  text += reason;
  return text;
}

}  // namespace

Missing missing_when_window_fails(std::string_view video_driver) {
  if (video_driver.empty() || one_of(video_driver, kStandIns)) return Missing::display;
  return Missing::nothing;
}

std::string explain_video_failure(std::string_view forced, std::span<const std::string> drivers,
                                  std::string_view reason) {
  const std::vector<std::string_view> names = forced_drivers(forced);
  for (const std::string_view name : names) {
    // Runs before the display-server check: for "foo,x11" with no foo driver, the message names
    // foo, not a missing display.
    if (!one_of(name, drivers)) return driver_failure(name, "is not available", drivers, reason);
  }
  const bool display_server =
      std::ranges::any_of(names, [](std::string_view name) { return one_of(name, kDisplayServers); });
  if (names.empty() || display_server) return explain_startup_failure(Missing::display, reason);
  for (const std::string_view name : names) {
    if (!one_of(name, kStandIns)) return driver_failure(name, "could not be used", drivers, reason);
  }
  return std::string(reason);
}

Missing missing_when_instance_fails(int vulkan_result) {
  constexpr int kIncompatibleDriver = -9;
  return vulkan_result == kIncompatibleDriver ? Missing::vulkan_driver : Missing::nothing;
}

std::string explain_startup_failure(Missing missing, std::string_view reason) {
  std::string_view advice;
  // A new Missing value needs its own case here, otherwise the advice stays empty and the text
  // begins with ". Reason: ".
  switch (missing) {
    case Missing::nothing:
      return std::string(reason);
    case Missing::display:
      advice = "No display: run it in a desktop session or under xvfb-run";
      break;
    case Missing::vulkan_driver:
      advice = "No Vulkan driver: install mesa-vulkan-drivers";
      break;
  }
  std::string text(advice);
  text += ". Reason: ";
  text += reason;
  return text;
}

}  // namespace hal
