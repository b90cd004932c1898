// The program's GUI set-up and widgets in a headless context: the fonts compiled in, keyboard activation, the
// dark windows, hyperlinks, sliders that discard a typed value that is not a number, and the probe's records.
#include "game/client/graphics/ui_overlay/gui_widgets.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "game/client/graphics/ui_overlay/headless_gui.h"

namespace graphics::ui_overlay {
namespace {

TEST(GuiWidgets, FontsAreCompiledInWithTheBullet) {
  HeadlessGui gui;
  const ImGuiIO& io = gui.io();
  EXPECT_EQ(io.IniFilename, nullptr);
  EXPECT_EQ(io.LogFilename, nullptr);
  EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  EXPECT_TRUE(io.Fonts->IsBuilt());
  ASSERT_EQ(io.Fonts->Fonts.Size, 3);
  const float sizes[] = {kRegularFontSize, kLargeFontSize, kHugeFontSize};
  for (int i = 0; i < 3; ++i) {
    const ImFont* font = io.Fonts->Fonts[i];
    EXPECT_EQ(font->FontSize, sizes[i]);
    EXPECT_NE(font->FindGlyphNoFallback(0x2022), nullptr) << "bullet at " << sizes[i];
    EXPECT_NE(font->FindGlyphNoFallback(u'\u00e9'), nullptr);
  }
  EXPECT_EQ(io.FontDefault, nullptr);  // the first font is the default
}

TEST(GuiWidgets, KeyboardActivatesTheFocusedButton) {
  HeadlessGui gui;
  int clicks = 0;
  bool focus = true;
  auto draw = [&] {
    if (begin_dark_window("Keys", 200.0f)) {
      if (focus) ImGui::SetKeyboardFocusHere();
      focus = false;
      if (button("Press")) ++clicks;
    }
    end_dark_window();
  };
  gui.frames(3, draw);
  ImGuiIO& io = gui.io();
  io.KeysDown[io.KeyMap[ImGuiKey_Space]] = true;
  gui.frame(draw);
  io.KeysDown[io.KeyMap[ImGuiKey_Space]] = false;
  gui.frames(2, draw);
  EXPECT_EQ(clicks, 1);
}

TEST(GuiWidgets, LabelsShowAnyTextAsItIs) {
  HeadlessGui gui;
  // Error texts and file names: format directives and identity separators are plain text to a label.
  const std::string_view texts[] = {"100% %s %n %d", "a ## b ### c", "", std::string_view()};
  gui.frames(2, [&] {
    if (begin_dark_window("Texts", 300.0f)) {
      for (const std::string_view text : texts) label(text);
    }
    end_dark_window();
  });
  ASSERT_EQ(gui.probe().widgets().size(), 5u);
  EXPECT_EQ(gui.probe().widgets()[1].label, "100% %s %n %d");
  EXPECT_EQ(gui.probe().widgets()[2].label, "a ## b ### c");
  for (const int shown : {1, 2}) {
    const ProbedWidget& row = gui.probe().widgets()[shown];
    EXPECT_GT(row.max.x - row.min.x, 50.0f) << row.label;  // drawn whole, not cut at "%" or "##"
  }
  const ProbedWidget& empty = gui.probe().widgets()[4];
  EXPECT_GT(empty.max.y - empty.min.y, 0.0f);
}

TEST(GuiWidgets, DarkWindowHasAFixedWidthAndFitsItsContent) {
  HeadlessGui gui;
  int rows = 1;
  auto draw = [&] {
    if (begin_dark_window("Fitted", 300.0f)) {
      for (int i = 0; i < rows; ++i) label("row " + std::to_string(i));
    }
    end_dark_window();
  };
  gui.frames(3, draw);
  const ProbedWidget short_window = *gui.probe().find("Fitted", "window");
  rows = 4;
  gui.frames(3, draw);
  const ProbedWidget tall_window = *gui.probe().find("Fitted", "window");
  EXPECT_FLOAT_EQ(short_window.max.x - short_window.min.x, 300.0f);
  EXPECT_FLOAT_EQ(tall_window.max.x - tall_window.min.x, 300.0f);
  EXPECT_GT(tall_window.max.y - tall_window.min.y, short_window.max.y - short_window.min.y);
  // Not a title bar's height and a scroll area: the content's rows and the 2-point frame.
  EXPECT_LT(short_window.max.y - short_window.min.y, 30.0f);
}

// A window taller than the screen is cut to it and scrolls with the wheel until its last row shows.
TEST(GuiWidgets, DarkWindowTallerThanTheScreenScrollsToItsEnd) {
  HeadlessGui gui(ImVec2(800.0f, 300.0f));
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_FirstUseEver);
    if (begin_dark_window("Tall", 300.0f)) {
      for (int i = 0; i < 40; ++i) label("row " + std::to_string(i));
    }
    end_dark_window();
  };
  gui.frames(3, draw);
  const ProbedWidget window = *gui.probe().find("Tall", "window");
  EXPECT_LE(window.max.y, 300.0f);
  EXPECT_GT(gui.probe().find("row 39", "label")->min.y, 300.0f);
  gui.io().MousePos = window.centre();
  for (int i = 0; i < 20 && gui.probe().find("row 39", "label")->max.y > window.max.y; ++i) {
    gui.io().MouseWheel = -5.0f;
    gui.frame(draw);
  }
  EXPECT_LE(gui.probe().find("row 39", "label")->max.y, window.max.y);
}

TEST(GuiWidgets, LinksWithoutAnAddressAreLeftOut) {
  HeadlessGui gui;
  auto draw = [&] {
    if (begin_dark_window("Links", 200.0f)) {
      hyperlink("Nowhere", "");
      hyperlink("Somewhere", "https://example.invalid/");
    }
    end_dark_window();
  };
  gui.frames(2, draw);
  EXPECT_EQ(gui.probe().find("Nowhere"), nullptr);
  ASSERT_NE(gui.probe().find("Somewhere", "link"), nullptr);
  EXPECT_EQ(gui.probe().find("Somewhere", "link")->value, "https://example.invalid/");
}

TEST(GuiWidgets, LinkOpensOnACompletedClickOrTheKeyboard) {
  HeadlessGui gui;
  int opened = 0;
  bool focus = false;
  auto draw = [&] {
    if (begin_dark_window("Links", 200.0f)) {
      if (focus) ImGui::SetKeyboardFocusHere();
      focus = false;
      if (hyperlink("Docs", "https://example.invalid/")) ++opened;
    }
    end_dark_window();
  };
  gui.frames(2, draw);
  ImGuiIO& io = gui.io();

  // Pressed on the link, then let go elsewhere: no click.
  io.MousePos = gui.probe().find("Docs", "link")->centre();
  gui.frame(draw);
  io.MouseDown[0] = true;
  gui.frames(2, draw);
  io.MousePos = ImVec2(900.0f, 700.0f);
  gui.frame(draw);
  io.MouseDown[0] = false;
  gui.frames(2, draw);
  EXPECT_EQ(opened, 0);

  gui.click("Docs", "link", draw);
  EXPECT_EQ(opened, 1);

  focus = true;
  gui.frames(2, draw);
  io.KeysDown[io.KeyMap[ImGuiKey_Space]] = true;
  gui.frame(draw);
  io.KeysDown[io.KeyMap[ImGuiKey_Space]] = false;
  gui.frames(2, draw);
  EXPECT_EQ(opened, 2);
}

// Runs `open_in_browser` with PATH holding only `dir`; false when a child of this process is left to reap (watched
// for a moment, as a child that was never reaped is a zombie only once it has exited).
bool open_with_path(const std::string& dir, std::string_view address) {
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);
  open_in_browser(address);
  setenv("PATH", saved.c_str(), 1);
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) > 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(GuiWidgets, BrowserLauncherPassesTheAddressWithoutAShellAndLeavesNoChild) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("brickray-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path seen = dir / "seen";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".part'\nmv '"
           << seen.string() << ".part' '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  // A shell would run the command inside.
  const std::string address = "https://example.invalid/?a=1&b=$(touch " + (dir / "ran").string() + ");c='d'";
  EXPECT_TRUE(open_with_path(dir.string(), address));
  std::string text;
  // The launcher's child runs on its own; a busy machine starts it late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(seen);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1|" + address);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  // No launcher at all: nothing happens, and nothing is left behind.
  const std::filesystem::path empty = dir / "empty";
  std::filesystem::create_directories(empty);
  EXPECT_TRUE(open_with_path(empty.string(), "https://example.invalid/"));
  std::filesystem::remove_all(dir);
}

TEST(GuiWidgets, TypedValuesAreClampedOrDiscarded) {
  HeadlessGui gui;
  float ratio = 0.5f;
  std::uint32_t count = 10;
  auto draw = [&] {
    if (begin_dark_window("Sliders", 300.0f)) {
      slider_f32("Ratio", ratio, 0.1f, 1.0f);
      slider_u32("Count", count, 1, 100);
    }
    end_dark_window();
  };
  gui.frames(2, draw);
  struct Case {
    const char* slider;
    const char* typed;
    float ratio;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"Ratio", "nan", 0.5f, 10}, {"Ratio", "inf", 0.5f, 10}, {"Ratio", "7", 1.0f, 10},
      {"Count", "0", 1.0f, 1},    {"Count", "1000", 1.0f, 100}, {"Count", "42", 1.0f, 42},
  };
  for (const Case& c : cases) {
    gui.click(c.slider, "slider", draw, true);
    gui.type_and_enter(c.typed, draw);
    EXPECT_EQ(ratio, c.ratio) << c.slider << " " << c.typed;
    EXPECT_EQ(count, c.count) << c.slider << " " << c.typed;
  }
}

TEST(GuiWidgets, ProbeLogsEachWidgetAtTrace) {
  const logging::Capture capture(*logging::Filter::parse("info,gui_probe=trace"));
  HeadlessGui gui;
  bool ticked = true;
  auto draw = [&] {
    if (begin_dark_window("Probed", 200.0f)) {
      label("Hello");
      checkbox("Tick", ticked);
    }
    end_dark_window();
  };
  gui.frames(2, draw);
  std::vector<std::string> lines;
  for (const logging::Line& line : capture.lines()) {
    if (line.target == kProbeLogTarget && line.level == logging::Level::trace) lines.push_back(line.message);
  }
  ASSERT_EQ(lines.size(), 6u);  // the window, the label and the checkbox, twice
  EXPECT_EQ(lines[4].rfind("frame 2 label \"Hello\" [", 0), 0u) << lines[4];
  EXPECT_NE(lines[5].find("checkbox \"Tick\""), std::string::npos);
  EXPECT_NE(lines[5].find("\"true\""), std::string::npos);
  ASSERT_EQ(gui.probe().widgets().size(), 3u);  // the latest frame only
}

TEST(GuiWidgets, ProbeLogLineIsOneLineWhateverTheText) {
  const logging::Capture capture(*logging::Filter::parse("info,gui_probe=trace"));
  HeadlessGui gui;
  // A text that would otherwise end its record early and fake a second one.
  const std::string text = "say \"hi\" \\ \"\nframe 1 button \"Play\" [0, 0, 9, 9] \"";
  gui.frame([&] {
    if (begin_dark_window("Quotes", 300.0f)) label(text);
    end_dark_window();
  });
  ASSERT_EQ(capture.lines().size(), 2u);
  const std::string line = capture.lines()[1].message;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.rfind(R"(frame 1 label "say \"hi\" \\ \"\nframe 1 button \"Play\" [0, 0, 9, 9] \"" [)", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 4), "] \"\"") << line;
  EXPECT_EQ(gui.probe().find(text, "label")->label, text);
}

}  // namespace
}  // namespace graphics::ui_overlay
