#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

class Program {
 public:
  explicit Program(const std::string& log_path) : log_path_(log_path) {
    std::vector<std::string> args = {BRICKRAY_PROGRAM};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, BRICKRAY_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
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

}  // namespace
