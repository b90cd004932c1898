// "Load file" through the desktop's file dialog (zenity on the test's virtual X server): a broken .vox file is
// refused with the reader's reason in the error line, a small good one becomes the hosted world, and a large
// bricktree map is read while the menu keeps drawing and counts its regions.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/native/e2e/scenario.h"
#include "game/generation/bricktree_map/testing/detailed_map.h"

namespace client::native::testing {
namespace {

void put_u32(std::vector<char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_chunk(std::vector<char>& out, const char* id, const std::vector<char>& content, std::uint32_t children) {
  out.insert(out.end(), id, id + 4);
  put_u32(out, static_cast<std::uint32_t>(content.size()));
  put_u32(out, children);
  out.insert(out.end(), content.begin(), content.end());
}

// A MagicaVoxel file of `version` holding a 4 x 4 x 4 model with a column of four voxels (default palette).
std::vector<char> small_vox(std::uint32_t version) {
  std::vector<char> size;
  for (std::uint32_t side : {4u, 4u, 4u}) put_u32(size, side);
  std::vector<char> voxels;
  put_u32(voxels, 4);
  for (char z = 0; z < 4; ++z) voxels.insert(voxels.end(), {1, 1, z, 79});
  std::vector<char> children;
  put_chunk(children, "SIZE", size, 0);
  put_chunk(children, "XYZI", voxels, 0);
  std::vector<char> file = {'V', 'O', 'X', ' '};
  put_u32(file, version);
  file.insert(file.end(), {'M', 'A', 'I', 'N'});
  put_u32(file, 0);
  put_u32(file, static_cast<std::uint32_t>(children.size()));
  file.insert(file.end(), children.begin(), children.end());
  return file;
}

std::string write_file(const std::string& name, const std::vector<char>& bytes) {
  const std::string path = hal::testing::artifact_path(name);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  char absolute[4096];
  return realpath(path.c_str(), absolute) != nullptr ? std::string(absolute) : path;
}

// Presses the file button, waits for the dialog and types the file's path into it.
bool pick_file(ProgramRun& run, const std::string& button, const std::string& path) {
  const auto choose = run.wait_for_item(button, "button", kStepTimeout);
  if (!choose || !run.click(*choose)) return false;
  std::string dialog;
  const bool shown = hal::testing::wait_until(
      [&] {
        dialog = hal::testing::run_command("xdotool search --onlyvisible --class zenity | head -1").output;
        return !dialog.empty();
      },
      kStepTimeout);
  if (!shown) return false;
  // Ctrl+L opens the dialog's location field; keys typed while it opens would be lost, so the path follows a
  // pause. Return picks the file.
  const auto xdotool = [](const std::string& arguments) {
    return hal::testing::run_command("xdotool " + arguments).status == 0;
  };
  const bool typed = xdotool("windowfocus --sync " + dialog) && xdotool("key ctrl+l") &&
                     xdotool("sleep 1 key ctrl+a type --delay 20 '" + path + "'") && xdotool("sleep 0.5 key Return");
  return typed && hal::testing::wait_until(
                      [] { return hal::testing::run_command("xdotool search --onlyvisible --class zenity").output.empty(); },
                      kStepTimeout) &&
         run.focus();
}

TEST(FileDialog, RefusesABrokenModelAndHostsASmallOne) {
  hal::testing::Xvfb xvfb;
  const std::string broken = write_file("broken.vox", small_vox(151));
  const std::string good = write_file("small.vox", small_vox(150));
  auto run = start_at_menu("file-dialog");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(choose(*run, "World", "Load file")) << describe(*run);

  ASSERT_TRUE(pick_file(*run, "Choose file...", broken)) << describe(*run);
  ASSERT_TRUE(run->wait_for_item("magicavoxel file", "button", kStepTimeout)) << describe(*run);
  ASSERT_TRUE(press_play(*run)) << describe(*run);
  const auto refused = run->wait_for_frame([](const ProbeFrame& f) { return !error_line(f).empty(); }, kStepTimeout);
  ASSERT_TRUE(refused) << describe(*run);
  EXPECT_EQ(error_line(*refused).rfind(std::string(kModelNotParsed) + "\n", 0), 0u) << error_line(*refused);
  EXPECT_NE(error_line(*refused).find("unsupported magicavoxel version"), std::string::npos) << error_line(*refused);

  ASSERT_TRUE(pick_file(*run, "magicavoxel file", good)) << describe(*run);
  ASSERT_TRUE(press_play(*run)) << describe(*run);
  EXPECT_TRUE(run->wait_for_frame(in_game, kStartTimeout)) << describe(*run);
  std::remove(broken.c_str());
  std::remove(good.c_str());
}

// A bricktree map of `regions` regions whose 64 cells are each one detailed cell, every brick of it mixed: each
// region's check decompresses and walks all of them, so the read takes a few seconds.
std::vector<char> large_map(int regions) {
  const std::vector<std::uint8_t> bytes = generation::map::testing::detailed_map(
      regions, [](int i) { return chunk::RegionKey{256 * (i % 8), -256, 256 * (i / 8), 8, {}}; });
  return std::vector<char>(bytes.begin(), bytes.end());
}

// The loading window's count, "{done} of {total} regions", or nothing.
std::optional<std::pair<long, long>> region_count(const ProbeFrame& frame) {
  for (const ProbedItem& item : frame.items) {
    long done = 0;
    long total = 0;
    char tail[16] = {};
    if (item.kind == "label" && std::sscanf(item.label.c_str(), "%ld of %ld %15s", &done, &total, tail) == 3 &&
        std::string(tail) == "regions")
      return std::pair{done, total};
  }
  return std::nullopt;
}

TEST(FileDialog, ALargeMapIsReadWhileTheMenuDrawsAndCountsItsRegions) {
  hal::testing::Xvfb xvfb;
  constexpr int kRegions = 256;
  const std::string path = write_file("large.btm", large_map(kRegions));
  auto run = start_at_menu("large-map");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(choose(*run, "World", "Load file")) << describe(*run);
  ASSERT_TRUE(pick_file(*run, "Choose file...", path)) << describe(*run);
  ASSERT_TRUE(run->wait_for_item("bricktree_map file", "button", kStepTimeout)) << describe(*run);
  ASSERT_TRUE(press_play(*run)) << describe(*run);

  // Frames keep coming while the map is read, and after a second they show the count going up.
  const auto counted = run->wait_for_frame([](const ProbeFrame& f) { return region_count(f).has_value(); },
                                           kStepTimeout);
  ASSERT_TRUE(counted) << describe(*run);
  const auto first = *region_count(*counted);
  const auto first_done = first.first;
  EXPECT_EQ(first.second, kRegions);
  EXPECT_TRUE(counted->has("Loading..."));
  const auto later = run->wait_for_frame(
      [&](const ProbeFrame& f) {
        const auto count = region_count(f);
        return count && count->first > first_done;
      },
      kStepTimeout);
  EXPECT_TRUE(later) << "the count stayed at " << first_done << "\n" << describe(*run);
  EXPECT_TRUE(run->wait_for_frame(in_game, kStartTimeout)) << describe(*run);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace client::native::testing
