/*
 * Checks the probe record parser, the log follower and the screenshot comparisons, each without
 * starting the program under test. Parser cases go straight from a string to an optional item. Log
 * cases grow a real file in stages and refresh between them, so that a record cut in mid-line, a
 * record of two lines and a frame still open are met as they would be in a live run. The picture
 * cases build two tiny PNGs with ImageMagick, whose known pixels give exact expected means and
 * shares.
 */
#include "game/client/native/testing/probe_log.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "game/client/native/testing/screenshot.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace client::native::testing {
namespace {

TEST(ProbeRecord, ParsesEachFieldAndRejectsOtherShapes) {
  // The box runs from (10, 20.5) to (110, 60), so the centre is x = (10 + 110) / 2 = 60 and y =
  // 40.25, which is expected as 40.
  const auto item = parse_probe_record("frame 12 button \"Play\" [10, 20.5, 110, 60] \"\"");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->frame, 12);
  EXPECT_EQ(item->kind, "button");
  EXPECT_EQ(item->label, "Play");
  EXPECT_EQ(item->value, "");
  EXPECT_EQ(item->x1, 110);
  EXPECT_EQ(item->y0, 20.5f);
  EXPECT_EQ(item->centre_x(), 60);
  EXPECT_EQ(item->centre_y(), 40);

  // Coordinates may come in exponent form, and a value keeps its leading plus sign because it is
  // text.
  const auto field = parse_probe_record("frame 3 text_field \"port\" [1.5e+02, 0, 300, 20] \"+9091\"");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->x0, 150);
  EXPECT_EQ(field->value, "+9091");

  // Escaped texts, and a label cut after its first bytes.
  const auto escaped = parse_probe_record(
      "frame 4 label \"a \\\"b\\\" \\\\ \\xe2\\x80\\xa2\\nc\" [0, 0, 1, 1] \"\"");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->label, "a \"b\" \\ \u2022\nc");
  const auto cut = parse_probe_record("frame 4 label \"abc\"... (300 bytes) [0, 0, 1, 1] \"x\"");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->label, "abc");
  EXPECT_EQ(cut->value, "x");

  // In order: empty input, a frame that is no number, three coordinates instead of four, a value
  // without its closing quote, an unknown escape, a hex escape with one digit, and an ordinary log
  // message.
  for (const char* broken : {"", "frame x button \"a\" [0, 0, 1, 1] \"\"", "frame 1 button \"a\" [0, 0, 1] \"\"",
                             "frame 1 button \"a\" [0, 0, 1, 1] \"", "frame 1 label \"\\q\" [0, 0, 1, 1] \"\"",
                             "frame 1 label \"\\x4\" [0, 0, 1, 1] \"\"", "Server stopped."}) {
    EXPECT_FALSE(parse_probe_record(broken)) << broken;
  }
}

class ProgramLogTest : public ::testing::Test {
 protected:
  void append(const std::string& text) {
    std::ofstream out(path_, std::ios::app);
    out << text;
  }
  ~ProgramLogTest() override { std::remove(path_.c_str()); }
  std::string path_ = "program_log_test.log";
};

TEST_F(ProgramLogTest, FollowsRecordsAsTheyAreWrittenAndCompletesFrames) {
  // append() adds to whatever exists, so a file left by an aborted run would put foreign records
  // ahead of these.
  std::remove(path_.c_str());
  ProgramLog log(path_);
  log.refresh();  // no file yet
  EXPECT_TRUE(log.lines().empty());

  append("2026-01-01T00:00:00.000001Z  info client: Starting\n"
         "2026-01-01T00:00:00.000002Z trace gui_probe: frame 7 label \"The provided model file could not be parsed.\\n"
         "Unrecognized format.\" [0, 0, 10, 10] \"\"\n"
         "2026-01-01T00:00:00.000003Z trace gui_probe: frame 7 button \"Play\" [0, 0, 10, 10] \"\"\n"
         "2026-01-01T00:00:00.000004Z trace gui_probe: frame 8 button \"Pla");
  log.refresh();
  // Frame 7 is still open: frame 8's first record is half written.
  EXPECT_EQ(log.frames_completed(), 0u);
  // "Starting" is complete because another time stamp follows it. Complete probe records are kept
  // out of lines(), so the count stays at one.
  ASSERT_EQ(log.lines().size(), 1u);

  append("y\" [0, 0, 10, 10] \"\"\n"
         "2026-01-01T00:00:00.000005Z  info server: Server stopped.\n");
  log.refresh();
  // The server record's time stamp closes frame 8's first record, and that record, bearing a new
  // frame number, completes frame 7.
  ASSERT_EQ(log.frames_completed(), 1u);
  EXPECT_EQ(log.latest_frame().frame, 7);
  // A frame takes the time of its first record (…02Z), not of its last (…03Z).
  EXPECT_EQ(log.latest_frame().time, "2026-01-01T00:00:00.000002Z");
  ASSERT_EQ(log.latest_frame().items.size(), 2u);
  EXPECT_EQ(log.latest_frame().items[0].label, "The provided model file could not be parsed.\nUnrecognized format.");
  EXPECT_TRUE(log.latest_frame().has("Play", "button"));
  EXPECT_FALSE(log.latest_frame().has("Play", "label"));
  EXPECT_NE(log.latest_frame().find_prefix("The provided"), nullptr);

  append("Mesa warning without a time stamp\n"
         "2026-01-01T00:00:00.000006Z trace gui_probe: frame 9 window \"World Select\" [0, 0, 600, 400] \"\"\n"
         "2026-01-01T00:00:00.000007Z  info client: the last line\n");
  log.refresh();
  // Frame 9's record is closed by the client line after it, which completes frame 8. Frame 9
  // itself stays open.
  EXPECT_EQ(log.frames_completed(), 2u);
  EXPECT_EQ(log.latest_frame().frame, 8);
  EXPECT_TRUE(log.latest_frame().has("Play"));
  // Earlier frames stay at hand by their completion number.
  ASSERT_NE(log.completed_frame(0), nullptr);
  EXPECT_EQ(log.completed_frame(0)->frame, 7);
  // Two frames are complete, numbered 0 and 1, so 2 is one past the end.
  EXPECT_EQ(log.completed_frame(2), nullptr);
  ASSERT_EQ(log.lines().size(), 2u);  // the last record waits for a successor
  // A line without a time stamp is joined to the record before it.
  EXPECT_EQ(log.lines()[1], "2026-01-01T00:00:00.000005Z  info server: Server stopped.\nMesa warning without a time stamp");
  EXPECT_EQ(log.find("Server stopped."), 1u);
  // The search starts at index 1, past the match at index 0.
  EXPECT_EQ(log.find("Starting", 1), std::nullopt);
}

TEST(Screenshot, ReadsPixelsAndComparesWithTolerances) {
  const std::string a = hal::testing::artifact_path("screenshot_test_a.png");
  const std::string b = hal::testing::artifact_path("screenshot_test_b.png");
  ASSERT_EQ(hal::testing::run_command("convert -size 4x2 'xc:rgb(128,0,255)' '" + a + "'").status, 0);
  ASSERT_EQ(hal::testing::run_command("convert '" + a + "' -fill 'rgb(0,0,0)' -draw 'point 3,1' '" + b + "'").status, 0);
  const auto first = Screenshot::load(a);
  const auto second = Screenshot::load(b);
  // The pixels are in memory by now. Removing the files before the assertion clears them even when
  // a load failed.
  std::remove(a.c_str());
  std::remove(b.c_str());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width(), 4);
  EXPECT_EQ(first->height(), 2);
  EXPECT_TRUE(near(first->pixel(0, 0), {128, 0, 255}, 0));
  EXPECT_EQ(first->pixel(4, 0), (Rgb{-1, -1, -1}));
  EXPECT_TRUE(near(second->pixel(3, 1), {0, 0, 0}, 0));
  // Seven of eight pixels keep their colour: 7 * 128 / 8 = 112 for red and 7 * 255 / 8 = 223 for
  // blue.
  EXPECT_TRUE(near(second->mean({0, 0, 4, 2}), {112, 0, 223}, 1));
  EXPECT_DOUBLE_EQ(first->changed_share(*second, {0, 0, 4, 2}, 10), 1.0 / 8.0);
  // The changed pixel is in column 3, outside this rectangle's columns 0 and 1.
  EXPECT_DOUBLE_EQ(first->changed_share(*second, {0, 0, 2, 2}, 10), 0.0);
  EXPECT_FALSE(near({128, 0, 255}, {140, 0, 255}, 11));
  EXPECT_TRUE(near({128, 0, 255}, {140, 0, 255}, 12));
}

}  // namespace
}  // namespace client::native::testing
