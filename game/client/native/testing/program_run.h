#pragma once
// The whole program driven from a test, as a player would: started under the test's virtual X server on lavapipe
// with the validation layer on, followed through its log and the GUI probe's records, given synthetic pointer and
// key input held across frames (lavapipe frames are slow), photographed with ImageMagick.
//
//   hal::testing::Xvfb xvfb;
//   ProgramRun game(BRICKRAY_E2E_PROGRAM, "host");          // log, screenshots: test-artifacts/host-*
//   ASSERT_TRUE(game.wait_for_window(60s));
//   auto play = game.wait_for_item("Play", "button", 60s);
//   ASSERT_TRUE(play && game.click(*play));
//   ASSERT_TRUE(game.wait_for_line("Server started", 60s));
//
// Every wait is bounded and says false (or nothing) when its time ran out. The destructor ends the program, fails
// the test on any message of the validation layer, and leaves the log, the layer's messages and the screenshots in
// test-artifacts/ when the test failed (or BRICKRAY_E2E_KEEP is set), removing them otherwise.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/client/native/testing/probe_log.h"
#include "game/client/native/testing/screenshot.h"

namespace client::native::testing {

using Millis = std::chrono::milliseconds;

struct RunOptions {
  // Extra environment entries, "NAME=value" (they win over the defaults below).
  std::vector<std::string> environment;
  // The Khronos validation layer with synchronisation validation, its messages in a file of their own.
  bool validation = true;
};

class ProgramRun {
 public:
  // Starts `executable` with the log filter "info,gui_probe=trace", lavapipe as the only driver and DISPLAY as the
  // test process has it. `name` prefixes the run's files in test-artifacts/.
  ProgramRun(std::string executable, std::string name, RunOptions options = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::string log_path() const { return base_ + ".log"; }

  // The program's mapped window (its X id, also kept for the calls below); false when none appeared in time.
  bool wait_for_window(Millis timeout);
  const std::string& window() const { return window_; }
  // The window's position on the screen and its size (xdotool getwindowgeometry); zeros when unknown.
  PixelRect window_rect() const;
  // Gives the window the keyboard (another program's window may have taken it).
  bool focus();
  // Moves and resizes the window (as a window manager would), then lets two frames pass.
  bool place_window(const PixelRect& rect);

  // The log read up to now.
  ProgramLog& log();
  // The index of the first non-probe log record at or after `from` containing `text`.
  std::optional<std::size_t> wait_for_line(std::string_view text, Millis timeout, std::size_t from = 0);
  // The first probe frame, from the latest completed one on, for which `accept` holds.
  std::optional<ProbeFrame> wait_for_frame(const std::function<bool(const ProbeFrame&)>& accept, Millis timeout);
  // The item once two frames in a row show it in the same place.
  std::optional<ProbedItem> wait_for_item(std::string_view label, std::string_view kind, Millis timeout);
  // Until `count` more probe frames completed.
  bool wait_frames(int count, Millis timeout);

  // Pointer and keys, each held down across at least two completed frames (window coordinates, as the probe's).
  bool move_pointer(int x, int y);
  bool click_at(int x, int y, int button = 1);
  bool click(const ProbedItem& item, int button = 1) { return click_at(item.centre_x(), item.centre_y(), button); }
  // A pointer button alone, for steps that time a release or hold a button over many frames.
  bool mouse_down(int button = 1);
  bool mouse_up(int button = 1);
  // A key by its X name ("t", "Return", "ctrl+a"), held for `frames` completed frames.
  bool press_key(std::string_view key, int frames = 2);
  bool key_down(std::string_view key);
  bool key_up(std::string_view key);
  // Text into the focused field (character events, which the GUI queues whatever the frame rate).
  bool type_text(std::string_view text);
  // Clicks the field, selects all it holds and types `text` in its place.
  bool replace_field_text(const ProbedItem& field, std::string_view text);
  // Relative pointer motion (for the locked pointer), in steps across frames.
  bool move_pointer_by(int dx, int dy, int steps = 4);

  // The whole screen, kept as test-artifacts/<name>-<step>.png.
  std::optional<Screenshot> screenshot(std::string_view step);

  // Asks the window to close as a window manager would, and waits for the exit status (-1: still running).
  int close_and_wait(Millis timeout);
  int wait_exit(Millis timeout);
  // The validation layer's messages so far.
  std::vector<std::string> validation_messages() const;

 private:
  bool xdotool(const std::string& arguments) const;

  std::string name_;
  std::string base_;
  RunOptions options_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string window_;
  ProgramLog log_;
  std::vector<std::string> files_;
};

// What the test reports about a failed wait: the log's non-probe lines (the last `count`) and the latest frame.
std::string describe(ProgramRun& run, std::size_t count = 30);

}  // namespace client::native::testing
