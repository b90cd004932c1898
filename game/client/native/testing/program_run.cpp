/*
 * Starts the program with a prepared environment, drives it through xdotool and judges its state
 * by the log it writes. Input methods send an event and then wait for further probe frames, so
 * when they return true the program has drawn since the event. The waits poll through log(), which
 * reads the file anew before each look. wait_for_window() has to succeed before the calls that
 * address the window, as it fills in window_. Paths added to files_ along the way are what the
 * destructor removes or keeps.
 */
#include "game/client/native/testing/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game/hal/windowing/testing/xvfb.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace client::native::testing {
namespace {

using hal::testing::run_command;
using hal::testing::wait_until;

// The Vulkan loader takes its drivers from the manifests named in VK_ICD_FILENAMES, so naming this
// one hides any GPU of the machine.
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Puts the working directory in front of a relative path, so the result names the same file
// wherever it is used. When the directory can't be read the path comes back unchanged.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

// A file that can't be opened reads as empty text, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes one shell word of any text. A single quote can't stand inside single quotes, so each one
// closes the string, adds an escaped quote and opens it again: don't becomes 'don'\''t'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// The initialisers build on each other: base_ reads name_ and log_ reads base_, so the members
// must stay declared in that order. `name` has been moved from and must not be read here.
ProgramRun::ProgramRun(std::string executable, std::string name, RunOptions options)
    : name_(std::move(name)),
      base_(absolute(hal::testing::artifact_path(name_))),
      options_(std::move(options)),
      log_(base_ + ".log") {
  files_ = {base_ + ".log"};
  // Later writes replace earlier ones under the same name: first the inherited entries, then the
  // run's defaults, then the caller's. The child thus gets one entry per name.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The first equals sign ends the name, so a value may contain more of them.
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // The gui_probe records are what the frame counting rests on. Without them wait_frames(), and
  // each input method that calls it, would run into its timeout.
  env["BRICKRAY_LOG"] = "info,gui_probe=trace";
  env["BRICKRAY_LOG_STYLE"] = "never";
  env["VK_ICD_FILENAMES"] = kLavapipe;
  // The implicit device-selection layer reorders devices and has nothing to choose from here.
  env["NODEVICE_SELECT"] = "1";
  if (options_.validation) {
    // The loader turns the layer on for the whole program; its settings file sends every message to a file of its
    // own, which the destructor reads.
    const std::string settings_dir = base_ + "-layer";
    // A folder left from a kept run makes this fail harmlessly, and the settings file in it is
    // overwritten.
    mkdir(settings_dir.c_str(), 0755);
    std::ofstream settings(settings_dir + "/vk_layer_settings.txt");
    settings << "khronos_validation.report_flags = error,warn\n"
             << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << base_ << ".validation.log\n"
             << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
    // Flushes the settings to disk before the program starts and looks for them.
    settings.close();
    files_.push_back(settings_dir);  // removed in reverse order: the folder last
    files_.push_back(settings_dir + "/vk_layer_settings.txt");
    files_.push_back(base_ + ".validation.log");
    env["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation";
    env["VK_LAYER_SETTINGS_PATH"] = settings_dir;
  }
  for (const std::string& entry : options_.environment) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  // The pointers are taken once env_text is complete: a later push_back could move the strings and
  // leave them dangling. env_text must also outlive the posix_spawn call.
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {executable.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output (the program's few direct lines) and standard error (the log) share the file.
  posix_spawn_file_actions_addopen(&actions, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // The actions run in order, so descriptor 2 is the log when it is copied to 1. Both then share
  // one open file in append mode, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // posix_spawn returns the error number itself, which is why `spawned` rather than errno goes to
  // strerror.
  const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "could not start " << executable << ": " << std::strerror(spawned);
  // After a failed start pid_ has no defined value. With -1 the destructor sends no signal and
  // wait_exit() returns at once.
  if (spawned != 0) pid_ = -1;
}

// The order matters: the program ends first, so its validation file is complete when read, and the
// messages become test failures before the decision about keeping files.
ProgramRun::~ProgramRun() {
  if (pid_ > 0) {
    // A clean end first (SDL turns SIGTERM into a quit), so the log shows how it stopped.
    kill(pid_, SIGTERM);
    // Exit statuses are zero or more, so a negative result here means that the ten seconds ran
    // out.
    if (wait_exit(Millis(10'000)) < 0) {
      kill(pid_, SIGKILL);
      // Collects the killed process, which would otherwise remain as a zombie while the test
      // program runs.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (options_.validation) {
    // The layer opens its file as the program's GPU instance starts, messages or not.
    if (!window_.empty()) {
      EXPECT_EQ(access((base_ + ".validation.log").c_str(), F_OK), 0) << name_ << ": the validation layer never started";
    }
    for (const std::string& message : validation_messages()) ADD_FAILURE() << name_ << ": validation: " << message;
  }
  // HasFailure() covers the whole current test, so a failure outside this run keeps its files too.
  const bool keep = ::testing::Test::HasFailure() || std::getenv("BRICKRAY_E2E_KEEP") != nullptr;
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "%s: the log, the layer's messages and the screenshots are kept in %s*\n", name_.c_str(),
                 base_.c_str());
  }
  if (!keep) {
    // std::remove deletes a folder only when it is empty, so its files have to go before it.
    // Entries that were never created just fail to be removed.
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) std::remove(file->c_str());
  }
}

// The arguments become part of a command line as they are, so free text has to pass through
// shell_quote() first.
bool ProgramRun::xdotool(const std::string& arguments) const {
  return run_command("xdotool " + arguments, std::chrono::seconds(20)).status == 0;
}

bool ProgramRun::wait_for_window(Millis timeout) {
  const bool mapped = wait_until(
      [&] {
        std::string found = run_command("xdotool search --onlyvisible --pid " + std::to_string(pid_)).output;
        // The search prints one id per line and the first is taken: "123\n456\n" gives "123".
        found = found.substr(0, found.find('\n'));
        if (found.empty()) return false;
        window_ = found;
        return true;
      },
      timeout);
  if (!mapped) {
    // Shows what was on the screen instead, and is kept because a test that asserts on the result
    // fails.
    screenshot("no-window");
    return false;
  }
  // With no window manager nobody gives the window the keyboard; the toolkit ignores focus that only follows the
  // pointer.
  return focus();
}

bool ProgramRun::focus() { return xdotool("windowfocus --sync " + window_) && wait_frames(2, Millis(60'000)); }

// Reads the two labelled pairs out of the tool's text. The rectangle stays all zeros unless both
// labels are found.
PixelRect ProgramRun::window_rect() const {
  PixelRect rect;
  if (window_.empty()) return rect;
  const std::string text = run_command("xdotool getwindowgeometry " + window_).output;
  const std::size_t position = text.find("Position: ");
  const std::size_t geometry = text.find("Geometry: ");
  if (position == std::string::npos || geometry == std::string::npos) return rect;
  std::sscanf(text.c_str() + position, "Position: %d,%d", &rect.x, &rect.y);
  std::sscanf(text.c_str() + geometry, "Geometry: %dx%d", &rect.width, &rect.height);
  return rect;
}

bool ProgramRun::place_window(const PixelRect& rect) {
  return xdotool(fmt::format("windowmove --sync {} {} {}", window_, rect.x, rect.y)) &&
         xdotool(fmt::format("windowsize --sync {} {} {}", window_, rect.width, rect.height)) &&
         wait_frames(2, Millis(60'000));
}

// Waiting code has to call this on each poll. Reading log_ directly would look at the same old
// records until the timeout.
ProgramLog& ProgramRun::log() {
  log_.refresh();
  return log_;
}

// To find the next occurrence of the same text, pass the returned index plus one as `from`.
std::optional<std::size_t> ProgramRun::wait_for_line(std::string_view text, Millis timeout, std::size_t from) {
  std::optional<std::size_t> found;
  wait_until([&] { return (found = log().find(text, from)).has_value(); }, timeout);
  return found;
}

std::optional<ProbeFrame> ProgramRun::wait_for_frame(const std::function<bool(const ProbeFrame&)>& accept,
                                                     Millis timeout) {
  // Every frame completed from the latest one on, so a state that lasts a few frames is seen too.
  std::uint64_t next = log().frames_completed() == 0 ? 0 : log().frames_completed() - 1;
  // `next` lives outside the polling function, so each frame is offered once and in order across
  // polls. With 5 frames complete it starts at 4. The zero case is separate because the unsigned
  // subtraction would wrap.
  std::optional<ProbeFrame> found;
  wait_until(
      [&] {
        const ProgramLog& current = log();
        for (; next < current.frames_completed(); ++next) {
          const ProbeFrame* frame = current.completed_frame(next);
          if (frame != nullptr && accept(*frame)) {
            // Copied, so that the result does not depend on the log, which changes with the next
            // refresh.
            found = *frame;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Relies on wait_for_frame() offering frames in order, since `previous` carries over from one to
// the next. An item at x0 = 10, then 12, then 12 again is returned at the third frame.
std::optional<ProbedItem> ProgramRun::wait_for_item(std::string_view label, std::string_view kind, Millis timeout) {
  // A window's first frame may place it only provisionally (the toolkit fits popups and new windows a frame
  // later): the item counts once two frames in a row show it in the same place.
  std::optional<ProbedItem> previous;
  std::optional<ProbedItem> settled;
  wait_for_frame(
      [&](const ProbeFrame& frame) {
        const ProbedItem* item = frame.find(label, kind);
        const bool same = item != nullptr && previous && item->x0 == previous->x0 && item->y0 == previous->y0 &&
                          item->x1 == previous->x1 && item->y1 == previous->y1;
        if (item == nullptr) {
          // A frame without the item starts the comparison over, so sightings on either side of a
          // gap don't count as a pair.
          previous.reset();
        } else {
          previous = *item;
        }
        if (same) settled = *item;
        return same;
      },
      timeout);
  return settled;
}

// Counts from the frames complete at the call: with 7 done and a count of 2 it returns true at 9.
// A program that stops drawing lets the time run out.
bool ProgramRun::wait_frames(int count, Millis timeout) {
  const std::uint64_t target = log().frames_completed() + static_cast<std::uint64_t>(count);
  return wait_until([&] { return log().frames_completed() >= target; }, timeout);
}

bool ProgramRun::move_pointer(int x, int y) {
  // Two frames: the one under way when the motion arrived may have read its input before it.
  return xdotool(fmt::format("mousemove --window {} {} {}", window_, x, y)) && wait_frames(2, Millis(30'000));
}

// Holds the button over three completed frames, so that a slow frame sees it down before it sees
// it released.
bool ProgramRun::click_at(int x, int y, int button) {
  if (!move_pointer(x, y)) return false;
  const bool down = mouse_down(button);
  const bool held = down && wait_frames(3, Millis(30'000));
  // Sent even when the hold timed out, so no button stays pressed for later steps. The failure is
  // still reported below.
  const bool up = mouse_up(button);
  return down && held && up && wait_frames(2, Millis(30'000));
}

bool ProgramRun::mouse_down(int button) { return xdotool(fmt::format("mousedown {}", button)); }
bool ProgramRun::mouse_up(int button) { return xdotool(fmt::format("mouseup {}", button)); }

bool ProgramRun::key_down(std::string_view key) { return xdotool("keydown " + shell_quote(key)); }
bool ProgramRun::key_up(std::string_view key) { return xdotool("keyup " + shell_quote(key)); }

bool ProgramRun::press_key(std::string_view key, int frames) {
  const bool down = key_down(key);
  const bool held = down && wait_frames(frames, Millis(60'000));
  // As with the mouse, the key is released whatever came before.
  const bool up = key_up(key);
  return down && held && up && wait_frames(2, Millis(30'000));
}

bool ProgramRun::type_text(std::string_view text) {
  return xdotool("type --delay 20 " + shell_quote(text)) && wait_frames(2, Millis(30'000));
}

// Each step runs only if the one before it succeeded, so nothing is typed when the click failed.
bool ProgramRun::replace_field_text(const ProbedItem& field, std::string_view text) {
  return click(field) && press_key("ctrl+a") && press_key("BackSpace") && type_text(text);
}

// Sends equal parts with a completed frame after each: dx = 100 in 4 steps is four moves of 25.
bool ProgramRun::move_pointer_by(int dx, int dy, int steps) {
  for (int i = 0; i < steps; ++i) {
    // The double dash ends the options, so that a negative offset is not taken for one.
    if (!xdotool(fmt::format("mousemove_relative -- {} {}", dx / steps, dy / steps))) return false;
    if (!wait_frames(1, Millis(30'000))) return false;
  }
  return true;
}

std::optional<Screenshot> ProgramRun::screenshot(std::string_view step) {
  const std::string path = fmt::format("{}-{}.png", base_, step);
  // Noted before the picture is taken, so that a partly written file is cleaned up too.
  files_.push_back(path);
  return Screenshot::take(path);
}

// Can be called again after the exit: the process may be collected just once, so the status is
// stored and pid_ cleared. -1 stands for a program still running and also for one that never
// started.
int ProgramRun::wait_exit(Millis timeout) {
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
  pid_ = -1;
  // A normal exit gives its own code, and an end by signal gives 128 plus its number, as shells
  // do: SIGTERM (15) gives 143.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

int ProgramRun::close_and_wait(Millis timeout) {
  // Skipped when the program has ended or no window was found. The call is then a plain wait.
  if (pid_ > 0 && !window_.empty()) hal::testing::send_delete_window(std::stoul(window_));
  return wait_exit(timeout);
}

// Reads the file from its start on each call. Blank lines are dropped, and a missing file gives an
// empty list.
std::vector<std::string> ProgramRun::validation_messages() const {
  std::vector<std::string> messages;
  std::istringstream text(read_text(base_ + ".validation.log"));
  std::string line;
  while (std::getline(text, line))
    if (!line.empty()) messages.push_back(line);
  return messages;
}

std::string describe(ProgramRun& run, std::size_t count) {
  const ProgramLog& log = run.log();
  std::string text = fmt::format("{} (log {}):\n", run.name(), run.log_path());
  const auto& lines = log.lines();
  // With 50 lines and a count of 30 it starts at index 20. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer lines than asked for.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    text += "  " + lines[i] + "\n";
  text += fmt::format("latest probe frame {}:\n", log.latest_frame().frame);
  for (const ProbedItem& item : log.latest_frame().items)
    text += fmt::format("  {} \"{}\" [{}, {}, {}, {}] \"{}\"\n", item.kind, item.label.substr(0, 60), item.x0,
                        item.y0, item.x1, item.y1, item.value);
  return text;
}

}  // namespace client::native::testing
