// The file task with a dialog of the test's own: what it delivers for each way a dialog can end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/main_menu/pick_model_file.h"
#include "game/client/graphics/main_menu/world_source.h"

namespace main_menu {
namespace {

// Each open() is answered when the test says so.
class FakeDialog final : public FileDialog {
 public:
  // The list and the caller share one Pending, so a test ends the nth dialog with set() on
  // pending[n], and the task that opened it sees the answer at a later poll.
  std::shared_ptr<Pending<DialogChoice>> open(const DialogOptions& options) override {
    opened_options.push_back(options);
    pending.push_back(std::make_shared<Pending<DialogChoice>>());
    return pending.back();
  }
  std::vector<DialogOptions> opened_options;
  std::vector<std::shared_ptr<Pending<DialogChoice>>> pending;
};

// What reaches the menu.
class Recorder {
 public:
  static constexpr auto handlers() { return framework::handlers(&Recorder::on_loaded, &Recorder::on_error); }
  void on_loaded(const ModelFileLoaded& loaded) { this->loaded.push_back(loaded); }
  void on_error(const ModelFileUnreadable& error) { errors.push_back(error.message); }
  std::vector<ModelFileLoaded> loaded;
  std::vector<std::string> errors;
};

// Each test gets a context with a fresh executor and Recorder, and a folder of its own. All tasks
// spawned in a test share one dialog and one cancel flag: the dialog's lists grow by one for each
// task that opens it, and setting the flag reaches all of them.
class PickModelFileTest : public testing::Test {
 protected:
  PickModelFileTest() {
    context.flush(framework::InstallSystem::of<framework::TaskExecutor>(), framework::InstallSystem::of<Recorder>());
    // The process id and the test's name keep apart the folders of tests that run at the same
    // time, in this process or another.
    folder = std::filesystem::temp_directory_path() /
             ("pick_model_file_test_" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  ~PickModelFileTest() override { std::filesystem::remove_all(folder); }

  void spawn() { context.get<framework::TaskExecutor>()->spawn(pick_model_file(dialog), cancel); }
  void poll() { context.flush(framework::PollTasks{}); }
  // Polls until no task is left, for at most five seconds (the read runs on a thread of its own).
  bool poll_until_done() {
    // The steady clock is not moved by changes to the system time, so the limit stays five
    // seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A count of zero is the only success. A task that never ends gives false at the deadline, so
    // callers assert the result instead of hanging.
    while (context.get<framework::TaskExecutor>()->live_tasks() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      poll();
      // The pause leaves the processor to the reading thread between polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (folder / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is in place before its path reaches the task. An empty vector still creates the
    // file, with length 0.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const Recorder& recorder() { return *context.get<Recorder>(); }

  framework::Context context;
  framework::CancelFlag cancel = framework::make_cancel_flag();
  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  std::filesystem::path folder;
};

TEST_F(PickModelFileTest, OpensTheModelDialogOnTheFirstPollAndWaitsWithoutBlocking) {
  spawn();
  // Spawning alone must not open a dialog; that is the work of the first poll.
  EXPECT_TRUE(dialog->pending.empty());
  // Three polls without an answer: a count of one afterwards shows that later polls wait on the
  // same Pending and do not open another dialog.
  for (int frame = 0; frame < 3; ++frame) poll();
  ASSERT_EQ(dialog->opened_options.size(), 1u);
  const DialogOptions& options = dialog->opened_options[0];
  ASSERT_EQ(options.filters.size(), 2u);
  EXPECT_EQ(options.filters[0].name, "Voxel models");
  EXPECT_EQ(options.filters[0].extensions, (std::vector<std::string>{"btm", "gvox", "vox", "vxl"}));
  EXPECT_EQ(options.filters[1].name, "All files");
  EXPECT_EQ(options.filters[1].extensions, std::vector<std::string>{"*"});
  // With no answer set, the task has to stay alive.
  EXPECT_EQ(context.get<framework::TaskExecutor>()->live_tasks(), 1u);
}

TEST_F(PickModelFileTest, ACancelDeliversNothing) {
  spawn();
  poll();
  // A default DialogChoice carries no path, which is how a dialog reports a cancel.
  dialog->pending[0]->set(DialogChoice());
  // The task must have ended before the checks below, or they would hold simply because nothing
  // had arrived yet.
  ASSERT_TRUE(poll_until_done());
  EXPECT_TRUE(recorder().loaded.empty());
  EXPECT_TRUE(recorder().errors.empty());
}

TEST_F(PickModelFileTest, AChosenFileArrivesWholeWithTheFormatOfItsName) {
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string format;
  } cases[] = {
      {"three.vox", {1, 2, 3, 0, 255}, "magicavoxel"},
      {"world.btm", {9}, "bricktree_map"},
      {"notes.txt", {7, 7}, "unrecognized"},  // chosen under "All files": still read and delivered
      {"empty.vxl", {}, "ace_of_spades"},
  };
  // The cases share one Recorder and run one after another, each to its end, so back() is the
  // current case's dialog and event while older entries stay in front.
  for (const auto& c : cases) {
    spawn();
    poll();
    dialog->pending.back()->set(DialogChoice(write_file(c.name, c.bytes)));
    ASSERT_TRUE(poll_until_done());
    ASSERT_FALSE(recorder().loaded.empty()) << c.name;
    const ModelFileLoaded& loaded = recorder().loaded.back();
    EXPECT_EQ(loaded.format, c.format) << c.name;
    // This holds for empty.vxl too: a file of no bytes arrives as a pointer to an empty vector,
    // not as a null pointer.
    ASSERT_NE(loaded.bytes, nullptr);
    EXPECT_EQ(*loaded.bytes, c.bytes) << c.name;
  }
  // Four cases, four events: the loop looks only at the last one, so this catches a file that was
  // delivered twice.
  EXPECT_EQ(recorder().loaded.size(), std::size(cases));
}

TEST_F(PickModelFileTest, AFileThatCannotBeReadIsAnErrorLine) {
  const std::string missing = (folder / "gone.vox").string();
  const std::string large = (folder / "large.vox").string();
  {
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // One byte over kMaxModelFileBytes is the smallest length that has to be refused. The file
    // only needs the length, since its content does not matter here.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxModelFileBytes + 1)), 0);  // sparse: nothing is written
    ::close(fd);
  }
  // The first two endings are the system's own texts for ENOENT and EISDIR; the third is the
  // picker's own, for a file over the limit.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "Could not read file: No such file or directory"},
      {folder.string(), "Could not read file: Is a directory"},
      {large, "Could not read file: The file is larger than 1 GiB."},
  };
  for (const auto& c : cases) {
    spawn();
    poll();
    dialog->pending.back()->set(DialogChoice(c.path));
    ASSERT_TRUE(poll_until_done());
    ASSERT_FALSE(recorder().errors.empty()) << c.path;
    EXPECT_EQ(recorder().errors.back(), c.error);
  }
  // Checked once after the loop, this covers all the cases, as the Recorder is not cleared between
  // them.
  EXPECT_TRUE(recorder().loaded.empty());
}

TEST_F(PickModelFileTest, ACancelFlagSetWhileChoosingDropsTheTaskAndItsChoice) {
  spawn();
  poll();
  // The flag is set before the answer, so at the next poll the task has both a cancel and a
  // readable file waiting. The cancel must win, without an error line.
  cancel->store(true);
  dialog->pending[0]->set(DialogChoice(write_file("late.vox", {1})));
  ASSERT_TRUE(poll_until_done());
  EXPECT_TRUE(recorder().loaded.empty());
  EXPECT_TRUE(recorder().errors.empty());
}

TEST_F(PickModelFileTest, TwoDialogsDeliverOneEventEachInTheOrderTheyEnd) {
  spawn();
  spawn();
  // One poll reaches both tasks, so both dialogs are open before either is answered.
  poll();
  ASSERT_EQ(dialog->pending.size(), 2u);
  // The dialog opened last is answered first, so events in the order of opening would fail the
  // checks at the end.
  dialog->pending[1]->set(DialogChoice(write_file("second.gvox", {2})));
  // poll_until_done() cannot serve here: the other task still waits for its dialog and would keep
  // the count above zero. This loop stops at the first event instead, within the same five
  // seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder().loaded.empty() && std::chrono::steady_clock::now() < end) poll();
  ASSERT_EQ(recorder().loaded.size(), 1u);
  // The other dialog is answered only after the first event has arrived, so the order cannot
  // depend on which file is read faster.
  dialog->pending[0]->set(DialogChoice(write_file("first.vox", {1})));
  ASSERT_TRUE(poll_until_done());
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_EQ(recorder().loaded[0].format, "gvox");
  EXPECT_EQ(recorder().loaded[1].format, "magicavoxel");
}

// A trailing slash is ignored, so "/tmp/a/" gives "a". The root and a path that ends in ".." have
// no name of their own and give an empty string.
TEST(FileNameOf, TakesThePathsLastComponent) {
  EXPECT_EQ(file_name_of("/tmp/a/model.vox"), "model.vox");
  EXPECT_EQ(file_name_of("model.vox"), "model.vox");
  EXPECT_EQ(file_name_of("/tmp/a/"), "a");
  EXPECT_EQ(file_name_of("/"), "");
  EXPECT_EQ(file_name_of("/tmp/.."), "");
}

}  // namespace
}  // namespace main_menu
