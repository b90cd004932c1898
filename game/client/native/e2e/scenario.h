#pragma once
// What every scenario shares: the probe-enabled program on the test's own virtual X server, brought to the menu,
// and the steps a player takes there. Waits are generous (lavapipe renders on the CPU, the layer checks every
// call) but bounded; a failed step reports the log's tail and the latest probe frame.

#include <chrono>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "game/client/native/testing/program_run.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace client::native::testing {

using namespace std::chrono_literals;

// The slowest step: the program's start, or a world loaded and its first frames rendered.
inline constexpr Millis kStartTimeout = 120s;
// A screen change on an already running program.
inline constexpr Millis kStepTimeout = 60s;

inline constexpr Rgb kMenuBackground = {128, 0, 255};
inline constexpr const char* kModelNotParsed = "The provided model file could not be parsed.";

// The size of the program's first window.
inline constexpr int kFirstWidth = 960;
inline constexpr int kFirstHeight = 540;

// Starts the program and waits for the menu's first screen ("Play" drawn), on the whole screen.
std::unique_ptr<ProgramRun> start_at_menu(const std::string& name);
// Starts the program and waits for "Play" on the first screen, at the size the program opened with.
std::unique_ptr<ProgramRun> start_at_first_window(const std::string& name);

// Clicks a widget where its control is (combos, fields and sliders carry their label to the right of the control).
bool click_control(ProgramRun& run, const ProbedItem& item);
// Opens the combo `label` and picks the entry `entry`.
bool choose(ProgramRun& run, std::string_view label, std::string_view entry);
// The menu's error line: the label after the last separator of the World Select window, or "".
std::string error_line(const ProbeFrame& frame);
// Presses "Play" and waits for the frame after it: the error line, or the loading window.
bool press_play(ProgramRun& run);

// A TCP port on the loopback address that nothing listens on (bound once by the system, then released).
int free_port();
// Whether something accepts connections on the loopback port.
bool accepts_connections(int port);

// Another program's listener on a loopback port the system picked, held until dropped.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // 0 when the port could not be held.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace client::native::testing

namespace client::native::testing {

// The debug window's "Position: Vec3(x, y, z)" in voxels, or nothing when the frame has no such row.
std::optional<std::array<double, 3>> debug_position(const ProbeFrame& frame);
// The label of the debug window's row that starts with `prefix` ("Placing: "), or "".
std::string debug_row(const ProbeFrame& frame, std::string_view prefix);
// Whether the frame shows the game: the side panel and the debug window.
bool in_game(const ProbeFrame& frame);

// From the menu: ticks "Open world to TCP", types `port_text`, presses "Play" and waits through "Loading..." for
// the game.
bool host_open_to_tcp(ProgramRun& run, const std::string& port_text);
// From the menu: "TCP multiplayer" to `address`, "Play", and the game.
bool join_over_tcp(ProgramRun& run, const std::string& address);
// Flies down (Left Shift) or up (Space) until the player's height lies in [low, high], and returns it.
std::optional<double> fly_to_height(ProgramRun& run, double low, double high);
// With the pointer locked: from the start's height, down near the ground (its top at y = 16 where no hill rises, as
// around the start), then a look down far enough that the point edits land on (80 voxels ahead) lies just under it.
bool look_at_ground_in_reach(ProgramRun& run);

}  // namespace client::native::testing
