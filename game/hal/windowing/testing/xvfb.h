#pragma once
// Windowed tests run on a virtual X server of their own: Xvfb on a free display (it picks the number), DISPLAY set
// for the test process and its children, stopped again when the object goes. Screenshots and logs of failed tests
// stay in the test's working folder (the build tree).

#include <sys/types.h>

#include <chrono>
#include <string>

struct SDL_Window;

namespace hal::testing {

class Xvfb {
 public:
  // 1280x800x24; stops the test program when the server does not come up within 20 s.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // Writes a PNG of the whole screen to `path` (ImageMagick's import); false when that failed.
  bool screenshot(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Asks a window to close as a window manager does: a WM_PROTOCOLS client message naming WM_DELETE_WINDOW.
bool send_delete_window(unsigned long window);
// The pointer's position relative to the window; false when the display cannot be reached.
bool query_pointer(unsigned long window, int& x, int& y);

// The X11 window behind an SDL window (0 when there is none).
unsigned long x11_window_of(SDL_Window* window);

// Runs a shell command with DISPLAY set, returning its standard output (trailing newline removed) and exit status.
// A command still running after `bound` is ended (status 124), so a stuck X tool fails the test instead of hanging it.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(30));

// The folder failed tests leave their screenshots and logs in (created on demand, below the working folder).
std::string artifact_path(const std::string& name);

// Waits until `ready` returns true, polling every 50 ms; false after `timeout`.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec pause {0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace hal::testing
