#include "game/hal/windowing/testing/xvfb.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/fatal.h"


namespace hal::testing {

Xvfb::Xvfb() {
  int fds[2];
  BR_ASSERT(pipe(fds) == 0, "Test X server: no pipe.");
  // Xvfb reports its display on descriptor 3, holds no other descriptor of ours (a death test's parent waits for
  // its pipes to close) and ends with the test process, however that ends.
  char arg0[] = "Xvfb";
  char arg1[] = "-displayfd";
  char arg2[] = "3";
  char arg3[] = "-screen";
  char arg4[] = "0";
  char arg5[] = "1280x800x24";
  char arg6[] = "-nolisten";
  char arg7[] = "tcp";
  // An X server resets when its last client goes, and a client connecting meanwhile is refused: the program under
  // test would then find no display (its video layer falls back to one without windows) while the test's own probes
  // come and go.
  char arg8[] = "-noreset";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, nullptr};
  const pid_t parent = getpid();
  pid_ = fork();
  BR_ASSERT(pid_ >= 0, "Test X server: fork failed.");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close_range(4, ~0u, 0);
    execvp("Xvfb", argv);
    _exit(127);
  }
  close(fds[1]);

  std::string number;
  // Only a hang should reach this bound: on a machine many times oversubscribed (parallel test programs, each
  // starting its own server and its keymap compiler) the start alone took over 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    BR_ASSERT(left.count() > 0, "Test X server: Xvfb did not report its display in time.");
    pollfd wait{fds[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[32];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    BR_ASSERT(got > 0, "Test X server: Xvfb ended before reporting its display.");
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  number.pop_back();
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool Xvfb::screenshot(const std::string& path) const {
  return run_command("import -window root '" + path + "'").status == 0;
}

CommandResult run_command(const std::string& command, std::chrono::seconds bound) {
  CommandResult result;
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string line =
      "timeout -k 5 " + std::to_string(bound.count()) + " sh -c '" + quoted + "' 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

bool send_delete_window(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

bool query_pointer(unsigned long window, int& x, int& y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  unsigned int mask = 0;
  const Bool on_screen = XQueryPointer(display, window, &root, &child, &root_x, &root_y, &x, &y, &mask);
  XCloseDisplay(display);
  return on_screen == True;
}

unsigned long x11_window_of(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return 0;
  return info.info.x11.window;
}

std::string artifact_path(const std::string& name) {
  mkdir("test-artifacts", 0755);
  return "test-artifacts/" + name;
}

}  // namespace hal::testing
