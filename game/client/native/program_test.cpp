#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/sanitizers.h"
#include "game/hal/windowing/testing/xvfb.h"

extern char** environ;

namespace {

using hal::testing::run_command;
using hal::testing::send_delete_window;
using hal::testing::wait_until;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// The program on lavapipe, its standard error (and output) in the log file, with `environment` added to the test's.
class Program {
 public:
  explicit Program(const std::string& log_path, const char* program = BRICKRAY_PROGRAM,
                   const Environment& environment = {})
      : log_path_(log_path) {
    std::vector<std::string> args = {program};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    EXPECT_EQ(posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (const auto& [name, value] : environment) unsetenv(name.c_str());
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_path_); }
  // The exit status once the process ended within `timeout`, else -1.
  int wait_exit(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

TEST(Program, OpensAnUntitledWindowAndExitsWhenAskedToClose) {
  hal::testing::Xvfb xvfb;
  const std::string log_path = hal::testing::artifact_path("program.log");
  Program program(log_path);
  std::string window;
  const bool mapped = wait_until(
      [&] {
        window = run_command("xdotool search --onlyvisible --pid " + std::to_string(program.pid())).output;
        return !window.empty();
      },
      30s);
  if (!mapped) xvfb.screenshot(hal::testing::artifact_path("program-no-window.png"));
  ASSERT_TRUE(mapped) << "no window mapped; log in " << log_path << ":\n" << program.log();
  window = window.substr(0, window.find('\n'));

  EXPECT_NE(program.log().find("Starting persistent threadpool with "), std::string::npos) << program.log();
  EXPECT_EQ(run_command("xdotool getwindowname " + window).output, "");
  // Windowed: the default size, not the whole screen.
  const std::string geometry = run_command("xdotool getwindowgeometry " + window).output;
  EXPECT_NE(geometry.find("Geometry: 960x540"), std::string::npos) << geometry;

  ASSERT_TRUE(send_delete_window(std::stoul(window)));
  const int status = program.wait_exit(20s);
  if (status != 0) xvfb.screenshot(hal::testing::artifact_path("program-no-exit.png"));
  EXPECT_EQ(status, 0) << "log in " << log_path << ":\n" << program.log();
  if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
}

}  // namespace

namespace {

// SDL turns SIGINT and SIGTERM into a quit event, which ends the program like a close request.
TEST(Program, ExitsWithStatusZeroOnTermination) {
  hal::testing::Xvfb xvfb;
  const std::string log_path = hal::testing::artifact_path("program-terminated.log");
  for (int signal : {SIGTERM, SIGINT}) {
    Program program(log_path);
    ASSERT_TRUE(wait_until(
        [&] { return !run_command("xdotool search --onlyvisible --pid " + std::to_string(program.pid())).output.empty(); },
        30s))
        << program.log();
    kill(program.pid(), signal);
    EXPECT_EQ(program.wait_exit(20s), 0) << "signal " << signal << "; log in " << log_path << ":\n" << program.log();
  }
  if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
}


// Start-up stops a user can mend say what is missing and what to do before the platform's reason: with no display
// (the window shell falls back to a video driver that draws nowhere, or, with the X11 driver forced, its video part
// does not start), on a display with a video driver forced that the window shell does not have, and on a display
// with no Vulkan driver to load.
TEST(Program, StopsSayingWhatIsMissingWithoutADisplayAVideoDriverOrAVulkanDriver) {
  hal::testing::Xvfb xvfb;
  const struct {
    const char* name;
    Environment environment;
    const char* expected;
  } cases[] = {
      {"no-display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       "Failed to create window. No display: run it in a desktop session or under xvfb-run. Reason: "},
      {"no-display-x11-forced", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", "x11"}},
       "Could not create event loop. No display: run it in a desktop session or under xvfb-run. Reason: "},
      {"unknown-video-driver", {{"SDL_VIDEODRIVER", "nosuchdriver"}},
       "Could not create event loop. Video driver \"nosuchdriver\" is not available: unset SDL_VIDEODRIVER or set it to "
       "one of x11, "},
      {"no-vulkan-driver", {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}, {"VK_DRIVER_FILES", "/nonexistent/icd.json"}},
       "No Vulkan driver: install mesa-vulkan-drivers. Reason: Creating the Vulkan instance failed with result -9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_path = hal::testing::artifact_path(std::string("program-") + c.name + ".log");
    Program program(log_path, BRICKRAY_PROGRAM, c.environment);
    EXPECT_EQ(program.wait_exit(60s), 128 + SIGABRT) << "log in " << log_path << ":\n" << program.log();
    EXPECT_NE(program.log().find(c.expected), std::string::npos) << program.log();
    if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
  }
}

// One GPU listed by two driver manifests (lavapipe's and a copy of it) is two adapters with one key: start-up
// settles on one of them, the menu appears, and a termination still ends the program with status 0.
TEST(Program, StartsIntoTheMenuWithTheDriverListedTwice) {
  hal::testing::Xvfb xvfb;
  const std::string log_path = hal::testing::artifact_path("program-twin-driver.log");
  const std::string manifest = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  const std::string copy = hal::testing::artifact_path("twin_lvp_icd.x86_64.json");
  { std::ofstream(copy) << read_file(manifest); }
  Program program(log_path, BRICKRAY_PROBED_PROGRAM,
                  {{"BRICKRAY_LOG", "info,gui_probe=trace"}, {"VK_ICD_FILENAMES", manifest + ":" + copy}});
  const auto fail = [&](const std::string& what) {
    xvfb.screenshot(hal::testing::artifact_path("program-twin-driver-" + what + ".png"));
    return what + "; log in " + log_path + ":\n" + program.log().substr(0, 4000);
  };
  ASSERT_TRUE(wait_until(
      [&] { return !run_command("xdotool search --onlyvisible --pid " + std::to_string(program.pid())).output.empty(); },
      30s))
      << fail("no window");
  EXPECT_TRUE(wait_until([&] { return program.log().find(" window \"World Select\" [") != std::string::npos; }, 60s))
      << fail("no menu");
  const std::string log = program.log();
  // One device was made.
  EXPECT_NE(log.find("GPU loaded for "), std::string::npos);
  EXPECT_EQ(log.find("GPU loaded for ", log.find("GPU loaded for ") + 1), std::string::npos) << fail("two devices");
  kill(program.pid(), SIGTERM);
  const int status = program.wait_exit(20s);
  EXPECT_EQ(status, 0) << fail("no exit");
  if (!::testing::Test::HasFailure()) {
    std::remove(log_path.c_str());
    std::remove(copy.c_str());
  }
}

}  // namespace

namespace {

// A widget's rectangle in the last GUI probe record of the log that has its kind and label.
std::optional<std::array<float, 4>> last_probed(const std::string& log, const std::string& kind,
                                                const std::string& label) {
  const std::string key = " " + kind + " \"" + label + "\" [";
  const std::size_t at = log.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  std::array<float, 4> rect{};
  if (std::sscanf(log.c_str() + at + key.size(), "%f, %f, %f, %f]", &rect[0], &rect[1], &rect[2], &rect[3]) != 4)
    return std::nullopt;
  return rect;
}

// The number of the latest frame the GUI probe began to report in the log, or -1 before the first.
int latest_probe_frame(const std::string& log) {
  const std::string key = "gui_probe: frame ";
  const std::size_t at = log.rfind(key);
  return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + key.size());
}

// Waits until the program has completed two more frames than it had begun: input sent before the wait was seen
// by a whole frame, however long a frame takes (a game's frame on lavapipe takes about 400 ms, seconds when the
// machine is busy or the build instrumented). False if the frames did not come within a generous bound.
bool two_frames_pass(const Program& program) {
  const int begun = latest_probe_frame(program.log());
  return wait_until([&] { return latest_probe_frame(program.log()) >= begun + 3; }, 120s * base::kTimeScale);
}

// Runs one xdotool step of synthetic input, then lets two frames of the program pass.
bool input_step(const Program& program, const std::string& step) {
  run_command("xdotool " + step);
  return two_frames_pass(program);
}

// Presses a probed button of the GUI: over it, then the button held, each step across two frames.
bool press(const Program& program, const std::string& window, const std::array<float, 4>& button) {
  const int x = static_cast<int>((button[0] + button[2]) / 2);
  const int y = static_cast<int>((button[1] + button[3]) / 2);
  return input_step(program, "mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y)) &&
         input_step(program, "mousedown 1") && input_step(program, "mouseup 1");
}

// The whole program on the GUI probe's build, validation on: it starts into the main menu, "Play" hosts the
// built-in world, the loading window shows, then the game's side panel and debug window; closing the window ends
// it with status 0, and the validation layer said nothing.
TEST(Program, PlayHostsTheBuiltInWorldAndTheGameAppears) {
  hal::testing::Xvfb xvfb;
  const std::string log_path = hal::testing::artifact_path("program-play.log");
  Program program(log_path, BRICKRAY_PROBED_PROGRAM,
                  {{"BRICKRAY_LOG", "info,gui_probe=trace"},
                   {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                   {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"},
                   // The loader names the layers it inserts, so the test knows validation was on.
                   {"VK_LOADER_DEBUG", "layer"}});
  // Keeps a screenshot; the message names the log.
  const auto fail = [&](const std::string& what) {
    xvfb.screenshot(hal::testing::artifact_path("program-play-" + what + ".png"));
    return what + "; log in " + log_path;
  };
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = run_command("xdotool search --onlyvisible --pid " + std::to_string(program.pid())).output;
        return !window.empty();
      },
      30s))
      << fail("no window");
  window = window.substr(0, window.find('\n'));
  // In the default window the World Select window is cut to the screen: scroll down until "Play" shows.
  ASSERT_TRUE(wait_until([&] { return last_probed(program.log(), "window", "World Select").has_value(); }, 60s))
      << fail("no menu");
  std::optional<std::array<float, 4>> play;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = program.log();
        play = last_probed(log, "button", "Play");
        const auto menu = last_probed(log, "window", "World Select");
        if (play && menu && (*play)[3] <= (*menu)[3]) return true;
        run_command("xdotool mousemove --window " + window + " 480 270 click 5");
        return false;
      },
      60s))
      << fail("no Play");
  EXPECT_EQ(program.log().find("\"Loading...\""), std::string::npos);
  ASSERT_TRUE(press(program, window, *play)) << fail("no frames");

  EXPECT_TRUE(wait_until([&] { return program.log().find("label \"Loading...\"") != std::string::npos; }, 30s))
      << fail("no loading window");
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = program.log();
        return last_probed(log, "window", "Side panel") && last_probed(log, "window", "Debug");
      },
      60s))
      << fail("no game");
  ASSERT_TRUE(send_delete_window(std::stoul(window)));
  const int status = program.wait_exit(20s);
  EXPECT_EQ(status, 0) << (status != 0 ? fail("no exit") : "");
  const std::string log = program.log();
  EXPECT_NE(log.find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
  for (const char* validation : {"Validation Error", "Validation Warning", "GPU message", "VUID-"})
    EXPECT_EQ(log.find(validation), std::string::npos) << validation << "; log in " << log_path;
  if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
}

// The whole way back and in again, as a player takes it: "Play" hosts the built-in world, the side panel's "Main
// menu" brings the menu back once the server stopped, and "Play" hosts a second game. The renderer and the link
// are taken down and built again under the validation layer, which says nothing. Closing the window while a third
// game loads ends the program with status 0.
TEST(Program, MainMenuFromAHostedGameThenPlayAgain) {
  hal::testing::Xvfb xvfb;
  const std::string log_path = hal::testing::artifact_path("program-again.log");
  Program program(log_path, BRICKRAY_PROBED_PROGRAM,
                  {{"BRICKRAY_LOG", "info,gui_probe=trace"},
                   {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                   {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}});
  const auto fail = [&](const std::string& what) {
    xvfb.screenshot(hal::testing::artifact_path("program-again-" + what + ".png"));
    return what + "; log in " + log_path;
  };
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = run_command("xdotool search --onlyvisible --pid " + std::to_string(program.pid())).output;
        return !window.empty();
      },
      30s))
      << fail("no window");
  window = window.substr(0, window.find('\n'));
  // Only what the log holds after `from`.
  const auto since = [&](std::size_t from) { return program.log().substr(from); };

  std::size_t from = 0;
  for (int game = 0; game < 3; ++game) {
    SCOPED_TRACE(game);
    // The menu's window starts at the top: scroll until "Play" shows, then press it.
    std::optional<std::array<float, 4>> play;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = since(from);
          play = last_probed(log, "button", "Play");
          const auto menu = last_probed(log, "window", "World Select");
          if (play && menu && (*play)[3] <= (*menu)[3]) return true;
          if (menu) run_command("xdotool mousemove --window " + window + " 480 270 click 5");
          return false;
        },
        90s))
        << fail("no Play");
    ASSERT_TRUE(press(program, window, *play)) << fail("no frames");
    // The third start is closed while it loads.
    if (game == 2) break;
    from = program.log().size();
    std::optional<std::array<float, 4>> main_menu;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = since(from);
          main_menu = last_probed(log, "button", "Main menu");
          return main_menu && last_probed(log, "window", "Debug");
        },
        90s))
        << fail("no game");
    // The game starts with the pointer locked: T frees it for the side panel.
    ASSERT_TRUE(input_step(program, "keydown t") && input_step(program, "keyup t")) << fail("no frames");
    ASSERT_TRUE(press(program, window, *main_menu)) << fail("no frames");
    ASSERT_TRUE(wait_until([&] { return since(from).find("Server stopped.") != std::string::npos; },
                           120s * base::kTimeScale))
        << fail("no stop");
    from = program.log().size();
  }
  ASSERT_TRUE(send_delete_window(std::stoul(window)));
  const int status = program.wait_exit(20s);
  EXPECT_EQ(status, 0) << (status != 0 ? fail("no exit") : "");
  const std::string log = program.log();
  for (const char* validation : {"Validation Error", "Validation Warning", "GPU message", "VUID-"})
    EXPECT_EQ(log.find(validation), std::string::npos) << validation << "; log in " << log_path;
  if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
}

}  // namespace
