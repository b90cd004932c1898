// The main menu panel in a headless GUI: the start state, the world choices and their options, the loaded file's
// button, "Play" and the error line, found and pressed through the GUI probe.
#include "game/client/graphics/main_menu/main_menu_panel.h"

#include <functional>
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

// The title prints the version it is given in the version's own text form, not the text it was parsed from.
TEST(MainMenuPanel, TitleNamesTheVersionsTextForm) {
  static const game::SemanticVersion version{1, 2, 3, {"rc", "1"}, {"build", "5"}};
  PanelServices services;
  services.version = []() -> const game::SemanticVersion& { return version; };
  HeadlessGui gui;
  const MenuPanel panel = make_world_select_panel(gui.context(), std::move(services));
  MenuChoices choices;
  const framework::CancelFlag cancel_flag = framework::make_cancel_flag();
  const framework::ContextHandle context;
  gui.frame([&] {
    bool play_pressed = false;
    MenuPanelAccess access{choices, cancel_flag, context, play_pressed};
    panel(access);
  });
  EXPECT_NE(gui.probe().find("Brickray Alpha 1.2.3-rc.1+build.5", "label"), nullptr);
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

// The panel in a headless GUI of one display size, drawn with the real window hook and no services.
struct PanelOnScreen {
  HeadlessGui gui;
  MenuChoices choices;
  framework::CancelFlag cancel_flag = framework::make_cancel_flag();
  framework::ContextHandle context;
  int presses = 0;
  MenuPanel panel;
  std::function<void()> draw = [this] {
    bool play_pressed = false;
    MenuPanelAccess access{choices, cancel_flag, context, play_pressed};
    panel(access);
    presses += play_pressed ? 1 : 0;
  };

  explicit PanelOnScreen(ImVec2 display) : gui(display), panel(make_world_select_panel(gui.context(), {})) {}
  const ProbedWidget& window() const { return *gui.probe().find(kWorldSelectWindow, "window"); }
  const ProbedWidget& widget(std::string_view label, std::string_view kind) const {
    const ProbedWidget* found = gui.probe().find(label, kind);
    EXPECT_NE(found, nullptr) << label;
    static const ProbedWidget missing;
    return found != nullptr ? *found : missing;
  }
};

// The program's first window is 960 x 540. Whatever the world choice, and with an error line, "Play" is in view
// inside the window at once: the about text and the controls scroll in a region of their own.
TEST(MainMenuPanel, PlayIsInViewInTheProgramsFirstWindow) {
  const WorldSource sources[] = {{WorldSource::BuiltIn{}}, {WorldSource::LoadFile{}}, {WorldSource::TcpMultiplayer{}}};
  for (const WorldSource& source : sources) {
    for (const char* error : {"", "The provided model file could not be parsed.\nUnrecognized format."}) {
      SCOPED_TRACE(std::string(world_source_label(source)) + (*error != 0 ? ", with an error" : ""));
      PanelOnScreen screen({960.0f, 540.0f});
      screen.choices.world_source = source;
      screen.choices.error_text = error;
      screen.gui.frames(3, screen.draw);
      const ProbedWidget window = screen.window();
      const ProbedWidget play = screen.widget("Play", "button");
      EXPECT_GE(window.min.y, 0.0f);
      EXPECT_LE(window.max.y, 540.0f);
      EXPECT_GE(play.min.y, window.min.y);
      EXPECT_LE(play.max.y, window.max.y);
      if (*error != 0) {
        EXPECT_LE(screen.widget(error, "label").max.y, window.max.y);
      }
      screen.gui.click("Play", "button", screen.draw);
      EXPECT_EQ(screen.presses, 1);
    }
  }
}

// On a screen that holds the whole panel nothing is cut: the controls end above "Play now". On the first window
// they are cut at the region's edge, and the wheel over them scrolls them, not the window.
TEST(MainMenuPanel, TheAboutRegionScrollsOnlyWhenThePanelDoesNotFit) {
  // The controls and features text, the about region's longest label.
  const auto controls = [](const PanelOnScreen& screen) {
    for (const ProbedWidget& widget : screen.gui.probe().widgets())
      if (widget.kind == "label" && widget.label.starts_with("Controls: ")) return widget;
    ADD_FAILURE() << "no controls text";
    return ProbedWidget{};
  };
  PanelOnScreen large({1280.0f, 800.0f});
  large.gui.frames(3, large.draw);
  EXPECT_LE(controls(large).max.y, large.widget("Play now", "label").min.y);
  EXPECT_LE(large.window().max.y, 800.0f);

  PanelOnScreen first({960.0f, 540.0f});
  first.gui.frames(3, first.draw);
  const float play_at = first.widget("Play", "button").min.y;
  const float controls_at = controls(first).min.y;
  EXPECT_GT(controls(first).max.y, first.widget("Play now", "label").min.y);
  first.gui.io().MousePos = controls(first).centre();
  first.gui.io().MouseWheel = -5.0f;
  first.gui.frames(2, first.draw);
  EXPECT_LT(controls(first).min.y, controls_at);
  EXPECT_EQ(first.widget("Play", "button").min.y, play_at);
}

// A window too small even for a few rows of the about text: the whole window is cut to the screen and scrolls with
// the wheel until "Play" can be pressed.
TEST(MainMenuPanel, ScrollsToPlayInAReallySmallWindow) {
  PanelOnScreen screen({960.0f, 300.0f});
  screen.gui.frames(3, screen.draw);
  const ProbedWidget window = screen.window();
  EXPECT_GE(window.min.y, 0.0f);
  EXPECT_LE(window.max.y, 300.0f);
  EXPECT_FLOAT_EQ(window.centre().x, 480.0f);
  EXPECT_GT(screen.widget("Play", "button").max.y, window.max.y);
  // Below the about region: the wheel scrolls the window.
  screen.gui.io().MousePos = ImVec2(window.centre().x, window.max.y - 10.0f);
  for (int i = 0; i < 30 && screen.widget("Play", "button").max.y > window.max.y; ++i) {
    screen.gui.io().MouseWheel = -5.0f;
    screen.gui.frame(screen.draw);
  }
  EXPECT_LE(screen.widget("Play", "button").max.y, window.max.y);
  screen.gui.click("Play", "button", screen.draw);
  EXPECT_EQ(screen.presses, 1);
}

TEST_F(MainMenuPanelTest, TypedPortGoesIntoTheChoices) {
  gui.click("port", "text_field", draw);
  gui.io().AddInputCharactersUTF8("7");
  gui.frame(draw);
  EXPECT_EQ(choices.host_port, "90917");
}

}  // namespace
}  // namespace main_menu
