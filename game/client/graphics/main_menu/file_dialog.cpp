/*
 * Asks for a file through zenity and reads files whole, each on a detached thread, so the caller
 * gets a Pending back at once and polls it. The Pending is shared between caller and thread, so it
 * stays valid even if the caller drops its copy first. A thread that cannot be started still
 * yields a result, a cancel for the dialog and an error text for the read. A dialog that fails
 * looks the same to the caller as one the player cancelled; only the log tells them apart.
 */
#include "game/client/graphics/main_menu/file_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace main_menu {
namespace {

constexpr const char* kLogTarget = "main_menu";

// zenity's filter form: "Name | *.a *.b".
std::string zenity_filter(const DialogFilter& filter) {
  std::string text = "--file-filter=" + filter.name + " |";
  // Extensions btm and vox under the name "Voxel models" give "--file-filter=Voxel models | *.btm
  // *.vox"; the extension "*" gives a bare " *".
  for (const std::string& extension : filter.extensions) text += extension == "*" ? " *" : " *." + extension;
  return text;
}

// Runs zenity with `args` and returns its exit status (-1 when it could not be run) and what it wrote.
int run_zenity(std::vector<std::string> args, std::string& output) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends out of programs started meanwhile by other threads. The copy
  // that dup2 puts on standard output does not inherit the flag, so zenity keeps that one.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change until exec. The array is
  // built before the fork because the child may not allocate memory.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this write end open, the read loop below would never see the end of the
  // output.
  close(pipe_fds[1]);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  char buffer[4096];
  // The output is drained before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Logs a failed start and throws it on, because only the caller holds the Pending that has to be
// settled.
template <class F>
void start_thread(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    // No thread means no dialog; the task sees a cancel rather than waiting for ever.
    logging::warn(kLogTarget, "Could not start the file dialog's thread: {}", error.what());
    throw;
  }
}

}  // namespace

DialogOptions model_dialog_options() {
  return DialogOptions{{DialogFilter{"Voxel models", {"btm", "gvox", "vox", "vxl"}}, DialogFilter{"All files", {"*"}}}};
}

std::shared_ptr<Pending<DialogChoice>> ZenityFileDialog::open(const DialogOptions& options) {
  auto pending = std::make_shared<Pending<DialogChoice>>();
  std::vector<std::string> args = {"zenity", "--file-selection"};
  for (const DialogFilter& filter : options.filters) args.push_back(zenity_filter(filter));
  try {
    start_thread([pending, args = std::move(args)]() mutable {
      std::string output;
      const int status = run_zenity(std::move(args), output);
      if (status == 0) {
        // zenity ends the path with a newline. Just one is removed, so a file name that itself
        // ends in a newline survives.
        if (output.ends_with('\n')) output.pop_back();
        pending->set(DialogChoice(std::move(output)));
        return;
      }
      if (status != 1) logging::warn(kLogTarget, "The file dialog ended with status {}.", status);
      pending->set(DialogChoice());
    });
  } catch (const std::system_error&) {
    // The lambda captured `pending` by copy, so this pointer is still valid although the thread
    // never ran.
    pending->set(DialogChoice());
  }
  return pending;
}

FileRead read_whole_file_now(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(std::string(std::strerror(errno)));
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) return base::Err(std::string(std::strerror(errno)));
  // Opening a directory read-only succeeds, so it is turned away here with the system's own text.
  if (S_ISDIR(info.st_mode)) return base::Err(std::string(std::strerror(EISDIR)));
  // A file of exactly 1 GiB passes; one byte more is refused.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxModelFileBytes) return base::Err(std::string(kFileTooLarge));
  std::vector<std::uint8_t> bytes;
  // The reported size only saves reallocations. The loop reads until the end, whatever the size
  // said.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModelFileBytes) return base::Err(std::string(kFileTooLarge));
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::shared_ptr<Pending<FileRead>> read_whole_file(std::string path) {
  auto pending = std::make_shared<Pending<FileRead>>();
  try {
    start_thread([pending, path = std::move(path)] { pending->set(read_whole_file_now(path)); });
  } catch (const std::system_error& error) {
    pending->set(base::Err(std::string(error.what())));
  }
  return pending;
}

// "/a/b.vox/" gives "b.vox", while "/", "." and ".." give an empty view. The result points into
// the caller's text and must not outlive it.
std::string_view file_name_of(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace main_menu
