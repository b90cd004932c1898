// The main menu panel in a headless GUI: the start state, the world choices and their options, the loaded file's
// button, "Play" and the error line, found and pressed through the GUI probe.
#include "game/client/graphics/main_menu/main_menu_panel.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/ui_overlay/headless_gui.h"

namespace main_menu {
namespace {

using graphics::ui_overlay::HeadlessGui;
using graphics::ui_overlay::ProbedWidget;

class MainMenuPanelTest : public testing::Test {
 protected:
  MainMenuPanelTest() {
    PanelServices services;
    services.spawn_task = [this](std::unique_ptr<framework::Task> task, framework::CancelFlag flag) {
      EXPECT_NE(task, nullptr);
      spawned_flags.push_back(std::move(flag));
    };
    services.file_dialog = [] { return std::shared_ptr<FileDialog>(); };
    services.open_address = [this](std::string_view address) { opened.emplace_back(address); };
    panel = make_world_select_panel(gui.context(), std::move(services));
    gui.frames(2, draw);
  }

  const ProbedWidget* find(std::string_view label, std::string_view kind = {}) const {
    return gui.probe().find(label, kind);
  }
  std::string value_of(std::string_view label, std::string_view kind) const {
    const ProbedWidget* widget = find(label, kind);
    return widget == nullptr ? "<missing>" : widget->value;
  }
  // Opens a combo box and clicks one of its entries.
  void choose(std::string_view combo, std::string_view entry) {
    gui.click(combo, "combo", draw);
    gui.frame(draw);
    gui.click(entry, "entry", draw);
    gui.frames(2, draw);
  }
  std::vector<std::string> kinds_after(std::string_view label, std::string_view kind) const {
    std::vector<std::string> kinds;
    bool seen = false;
    for (const ProbedWidget& widget : gui.probe().widgets()) {
      if (seen) kinds.push_back(widget.kind + ":" + widget.label);
      if (widget.label == label && widget.kind == kind) seen = true;
    }
    return kinds;
  }

  HeadlessGui gui;
  MenuChoices choices;
  framework::CancelFlag cancel_flag = framework::make_cancel_flag();
  framework::ContextHandle context;
  int play_presses = 0;
  std::vector<framework::CancelFlag> spawned_flags;
  std::vector<std::string> opened;
  MenuPanel panel;
  std::function<void()> draw = [this] {
    bool play_pressed = false;
    MenuPanelAccess access{choices, cancel_flag, context, play_pressed};
    panel(access);
    play_presses += play_pressed ? 1 : 0;
  };
};

TEST_F(MainMenuPanelTest, StartState) {
  EXPECT_EQ(find("Brickray Alpha 0.7.0", "label")->kind, "label");
  EXPECT_EQ(value_of("World", "combo"), "Brickvale");
  EXPECT_NE(find("World: Brickvale, built with the engine's own shapes", "label"), nullptr);
  EXPECT_EQ(value_of("Open world to TCP", "checkbox"), "false");
  EXPECT_EQ(value_of("port", "text_field"), "9091");
  EXPECT_EQ(find("address", "text_field"), nullptr);
  EXPECT_EQ(find("Choose file...", "button"), nullptr);
  // Nothing below "Play" without an error.
  EXPECT_TRUE(kinds_after("Play", "button").empty());
  const ProbedWidget* window = find(kWorldSelectWindow, "window");
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->max.x - window->min.x, kWorldSelectWidth);
  EXPECT_EQ(play_presses, 0);
  EXPECT_TRUE(spawned_flags.empty());
}

TEST_F(MainMenuPanelTest, LoadFileOptionsAndTheLoadedFile) {
  choose("World", "Load file");
  EXPECT_EQ(value_of("World", "combo"), "Load file");
  EXPECT_NE(find("Choose file...", "button"), nullptr);
  EXPECT_EQ(value_of("Swap y and z axes", "checkbox"), "true");
  EXPECT_EQ(value_of("Scale", "combo"), "x1");
  EXPECT_NE(find("Model imports: built-in readers for .vox, .vxl and .gvox", "label"), nullptr);
  EXPECT_EQ(value_of("port", "text_field"), "9091");

  gui.click("Choose file...", "button", draw);
  ASSERT_EQ(spawned_flags.size(), 1u);
  EXPECT_EQ(spawned_flags[0], cancel_flag);

  choose("Scale", "x8");
  EXPECT_EQ(choices.scale_shift, 3u);
  EXPECT_EQ(value_of("Scale", "combo"), "x8");

  // What the menu does on ModelFileLoaded.
  choices.world_source.value = WorldSource::LoadFile{
      "magicavoxel", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3})};
  gui.frame(draw);
  EXPECT_NE(find("magicavoxel file", "button"), nullptr);
  gui.click("World", "combo", draw);
  gui.frame(draw);
  EXPECT_EQ(value_of("Load file", "entry"), "");  // a loaded file is not the empty choice
  gui.click("Load file", "entry", draw);
  gui.frame(draw);
  EXPECT_NE(find("Choose file...", "button"), nullptr);
  ASSERT_NE(choices.world_source.file(), nullptr);
  EXPECT_EQ(choices.world_source.file()->bytes, nullptr);
}

TEST_F(MainMenuPanelTest, ChoosingTheCurrentEntryChangesNothing) {
  choices.world_source.value = WorldSource::LoadFile{
      "magicavoxel", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1})};
  const auto before = choices.world_source.file()->bytes;
  gui.frames(2, draw);
  choose("Scale", "x1");
  EXPECT_EQ(choices.scale_shift, 0u);
  choose("World", "Brickvale");
  EXPECT_TRUE(choices.world_source.is_built_in());
  choose("World", "Brickvale");
  EXPECT_TRUE(choices.world_source.is_built_in());
  choose("World", "Load file");
  EXPECT_EQ(choices.world_source.file()->bytes, nullptr);  // the earlier file is gone
  EXPECT_NE(before, nullptr);
}

TEST_F(MainMenuPanelTest, TcpMultiplayerShowsOnlyTheAddress) {
  choose("World", "TCP multiplayer");
  EXPECT_EQ(value_of("address", "text_field"), "127.0.0.1:9091");
  for (const char* hidden : {"port", "Open world to TCP", "Swap y and z axes", "Scale", "Choose file..."}) {
    EXPECT_EQ(find(hidden), nullptr) << hidden;
  }
}

TEST_F(MainMenuPanelTest, ErrorLineOnlyWhenSet) {
  choices.error_text = "Could not find network address.";
  gui.frame(draw);
  EXPECT_EQ(kinds_after("Play", "button"),
            (std::vector<std::string>{"separator:", "label:Could not find network address."}));
  choices.error_text.clear();
  gui.frame(draw);
  EXPECT_TRUE(kinds_after("Play", "button").empty());
}

TEST_F(MainMenuPanelTest, LabelsWrapInsideTheWindow) {
  choices.error_text = "Could not connect:";
  for (int i = 0; i < 8; ++i) choices.error_text += " the server closed the connection before the game began;";
  gui.frames(2, draw);
  const ProbedWidget* window = find(kWorldSelectWindow, "window");
  ASSERT_NE(window, nullptr);
  int labels = 0;
  for (const ProbedWidget& widget : gui.probe().widgets()) {
    if (widget.kind != "label") continue;
    ++labels;
    EXPECT_LE(widget.max.x, window->max.x) << widget.label;
  }
  EXPECT_GT(labels, 5);
  // Wrapped, the about text and the error are still whole labels.
  EXPECT_NE(find("This page is a demo of the Brickray voxel game engine. The engine is written in C++ and this build "
                 "runs natively on the desktop.\n",
                 "label"),
            nullptr);
  EXPECT_NE(find(choices.error_text, "label"), nullptr);
}

TEST_F(MainMenuPanelTest, PlaySetsTheFlagOnce) {
  gui.click("Play", "button", draw);
  EXPECT_EQ(play_presses, 1);
  gui.frames(2, draw);
  EXPECT_EQ(play_presses, 1);
}

// In the program's default 960 x 540 window the panel is taller than the screen: it starts at the top and scrolls
// with the wheel until "Play" can be pressed.
TEST(MainMenuPanel, ScrollsToPlayInASmallWindow) {
  HeadlessGui gui(ImVec2(960.0f, 540.0f));
  MenuChoices choices;
  const framework::CancelFlag cancel_flag = framework::make_cancel_flag();
  const framework::ContextHandle context;
  int presses = 0;
  MenuPanel panel = make_world_select_panel(gui.context(), {});
  auto draw = [&] {
    bool play_pressed = false;
    MenuPanelAccess access{choices, cancel_flag, context, play_pressed};
    panel(access);
    presses += play_pressed ? 1 : 0;
  };
  gui.frames(3, draw);
  const ProbedWidget window = *gui.probe().find(kWorldSelectWindow, "window");
  EXPECT_GE(window.min.y, 0.0f);
  EXPECT_LE(window.max.y, 540.0f);
  EXPECT_FLOAT_EQ(window.centre().x, 480.0f);
  gui.io().MousePos = window.centre();
  for (int i = 0; i < 30 && gui.probe().find("Play", "button")->max.y > window.max.y; ++i) {
    gui.io().MouseWheel = -5.0f;
    gui.frame(draw);
  }
  EXPECT_LE(gui.probe().find("Play", "button")->max.y, window.max.y);
  gui.click("Play", "button", draw);
  EXPECT_EQ(presses, 1);
}

TEST_F(MainMenuPanelTest, TypedPortGoesIntoTheChoices) {
  gui.click("port", "text_field", draw);
  gui.io().AddInputCharactersUTF8("7");
  gui.frame(draw);
  EXPECT_EQ(choices.host_port, "90917");
}

}  // namespace
}  // namespace main_menu
