// The in-game windows in a headless GUI with stand-ins for the GPU-facing systems: the side panel's presses, the
// Settings window's write-back (only real changes raise change events) and the debug window's rows.
#include "game/client/in_game_ui.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/client/in_game_ui_test_support.h"
#include "game/server/administration/administration.h"

namespace client {
namespace {

using graphics::ui_overlay::HeadlessGui;
using graphics::ui_overlay::ProbedWidget;
using testing_support::FakeEncoder;
using testing_support::FakeGpu;
using testing_support::FakeOverlay;
using testing_support::FakeSurface;
using InGameUi = testing_support::TestInGameUi;

// The events the windows raise, in order.
class Recorder {
 public:
  // An event type missing from this list never reaches the recorder, so an empty `events` speaks
  // only for these five kinds.
  static constexpr auto handlers() {
    return framework::handlers(&Recorder::on_state, &Recorder::on_send, &Recorder::on_graphics, &Recorder::on_gpu,
                               &Recorder::on_overlay);
  }
  explicit Recorder(framework::ContextHandle) {}
  void on_state(const state::RequestClientState& request) { events.push_back(fmt::format("state {}", request.state)); }
  // The message is noted by its type name alone. `recipients` is overwritten by each send, so it
  // describes the latest one, and clearing `events` leaves it in place.
  void on_send(const framework::SendToPeer& send) {
    events.push_back(std::string(send.message.type_name()));
    recipients = send.recipients;
  }
  void on_graphics(const hal::GraphicsSettingsChanged&) { events.push_back("graphics"); }
  void on_gpu(const hal::GpuSelectionChanged&) { events.push_back("gpu"); }
  void on_overlay(const state::OverlayStateChanged&) { events.push_back("overlay"); }

  std::vector<std::string> events;
  std::vector<framework::PeerId> recipients;
};

// A joined game with its player already in the world and two frames drawn. Tests drive the windows
// through `gui` with `draw` as the frame, then read the recorder or the changed state.
class InGameUiTest : public testing::Test {
 protected:
  InGameUiTest() {
    FakeOverlay::context = gui.context();
    context.flush(framework::InstallSystem::of<InGameUi>(), framework::InstallSystem::of<Recorder>());
    {
      // The block drops the handle on the world before the context runs.
      auto world = context.get_mut<game::world::EntityWorld>();
      const ecs::Entity player = world->get_mut().spawn(game::world::Transform{{256, -128, 1000}, {}});
      for (int i = 0; i < 7; ++i) world->get_mut().spawn(game::world::Transform{});
      context.get_mut<state::GameContext>()->set_player(player);
    }
    // The first adapter counts as chosen from the start, so picking "Discrete" later is no change
    // while "Software" is one.
    context.get_mut<hal::GpuSelection>()->get_mut().selection = context.get<FakeGpu>()->infos[0].id;
    context.run();
    // `draw` already works here, since default member initializers run before the constructor's
    // body. The clear that follows drops whatever the setup raised, so each test starts from an
    // empty list.
    gui.frames(2, draw);
    events().clear();
  }
  // The static outlives the fixture, so it is reset before `gui` is destroyed and leaves no
  // dangling pointer to the next test.
  ~InGameUiTest() override { FakeOverlay::context = nullptr; }

  std::vector<std::string>& events() { return context.get_mut<Recorder>()->events; }
  // Returns a copy, so a state read before a click can still be compared with the one after it.
  hal::GraphicsSettingsState settings() { return context.get<hal::GraphicsSettings>()->get(); }
  // Runs the context before clearing, so the change events of the setup itself are not counted as
  // the test's.
  void set_settings(const hal::GraphicsSettingsState& state) {
    context.get_mut<hal::GraphicsSettings>()->get_mut() = state;
    context.run();
    events().clear();
  }
  const ProbedWidget* find(std::string_view label, std::string_view kind = {}) const {
    return gui.probe().find(label, kind);
  }
  // The button toggles, so this expects the window to be closed. A failed ASSERT leaves only this
  // helper, not the calling test.
  void open_settings() {
    gui.click("Settings", "button", draw);
    gui.frames(2, draw);
    ASSERT_NE(find("Settings", "window"), nullptr);
    events().clear();
  }
  // The first click opens the combo, and the frame between the clicks draws the entries that the
  // second click has to find.
  void choose(std::string_view combo, std::string_view entry) {
    gui.click(combo, "combo", draw);
    gui.frame(draw);
    gui.click(entry, "entry", draw);
  }
  // Ctrl+click a slider to type a value into it.
  void type_into(std::string_view slider, const char* text) {
    gui.click(slider, "slider", draw, true);
    gui.type_and_enter(text, draw);
  }

  // Declared before `context`, so it is built first and destroyed last: the systems never outlive
  // the GUI whose context they draw into.
  HeadlessGui gui;
  framework::Context context;
  std::function<void()> draw = [this] { context.flush(timing::FrameTick{}); };
};

TEST_F(InGameUiTest, SidePanelPinnedToTheRightEdge) {
  const ProbedWidget* panel = find(kSidePanel, "window");
  ASSERT_NE(panel, nullptr);
  EXPECT_FLOAT_EQ(panel->min.x, 1280.0f - kSidePanelWidth);
  EXPECT_FLOAT_EQ(panel->max.x, 1280.0f);
  EXPECT_FLOAT_EQ(panel->min.y, 0.0f);
  EXPECT_FLOAT_EQ(panel->max.y, 800.0f);
  for (const char* text : {"Brickray Alpha 0.7.0", "TECH DEMO - Work in progress\n", "Press t to lock/unlock pointer"})
    EXPECT_NE(find(text, "label"), nullptr) << text;

  // Narrower than the panel, whose left edge would fall at a negative x if it were still the
  // display's width less the panel's. It stops at 0 and the panel fills the display.
  gui.set_display({200.0f, 300.0f});
  gui.frame(draw);
  // Looked up again because the earlier pointer belongs to the previous frame's widgets.
  panel = find(kSidePanel, "window");
  EXPECT_FLOAT_EQ(panel->min.x, 0.0f);
  EXPECT_FLOAT_EQ(panel->max.x, 200.0f);
  EXPECT_FLOAT_EQ(panel->max.y, 300.0f);
}

// The title prints the version it is given in the version's own text form, not the text it was parsed from.
TEST(SidePanel, TitleNamesTheVersionsTextForm) {
  const game::SemanticVersion version{1, 2, 3, {"rc", "1"}, {"build", "5"}};
  HeadlessGui gui;
  // The contents are drawn directly with a version of the test's own, without the fixture or a
  // framework context.
  gui.frame([&] { side_panel_contents(version); });
  EXPECT_NE(gui.probe().find("Brickray Alpha 1.2.3-rc.1+build.5", "label"), nullptr);
}

TEST_F(InGameUiTest, SettingsButtonTogglesTheWindow) {
  EXPECT_EQ(find("Settings", "window"), nullptr);
  gui.click("Settings", "button", draw);
  // The state and its event are checked right after the click, the window itself only after one
  // more frame.
  EXPECT_TRUE(context.get<state::OverlayState>()->get().settings_open);
  EXPECT_EQ(events(), std::vector<std::string>{"overlay"});
  gui.frame(draw);
  EXPECT_NE(find("Settings", "window"), nullptr);
  gui.click("Settings", "button", draw);
  EXPECT_FALSE(context.get<state::OverlayState>()->get().settings_open);
  EXPECT_EQ(events(), (std::vector<std::string>{"overlay", "overlay"}));
  gui.frame(draw);
  EXPECT_EQ(find("Settings", "window"), nullptr);
}

TEST_F(InGameUiTest, MainMenuInAJoinedGameOnlyAsksForTheMenu) {
  gui.click("Main menu", "button", draw);
  EXPECT_EQ(events(), std::vector<std::string>{"state 0"});
  // No server was started here, so there is nothing to stop and no message is sent.
  EXPECT_EQ(context.get<host::LocalGameHost>()->state(), host::HostState::Idle);
}

TEST_F(InGameUiTest, MainMenuInAHostedGameStopsTheServer) {
  std::vector<server::ServerStartParameters> launched;
  // The launcher only stores the parameters, so `start` brings up no real server. It has to be in
  // place before that call.
  context.get_mut<host::LocalGameHost>()->set_launcher(
      [&](server::ServerStartParameters parameters) { launched.push_back(std::move(parameters)); });
  const framework::PeerId admin = context.get_mut<host::LocalGameHost>()->start({}, std::nullopt).value();
  context.run();
  events().clear();
  gui.click("Main menu", "button", draw);
  // The order counts: the menu is asked for first, then the server is told to stop.
  EXPECT_EQ(events(), (std::vector<std::string>{"state 0", "administration::notify::StopServer"}));
  EXPECT_EQ(context.get<Recorder>()->recipients, std::vector<framework::PeerId>{admin});
  // Nothing answers the stop request in this test, so the host stays in this state for the second
  // press.
  EXPECT_EQ(context.get<host::LocalGameHost>()->state(), host::HostState::Stopping);
  // Pressed again while the stop is pending: the menu only.
  events().clear();
  gui.click("Main menu", "button", draw);
  EXPECT_EQ(events(), std::vector<std::string>{"state 0"});
}

TEST_F(InGameUiTest, UntouchedSettingsRaiseNothing) {
  open_settings();
  // The window's controls are drawn again in every frame, so a write-back without a real change
  // would show up here as an event.
  gui.frames(5, draw);
  EXPECT_TRUE(events().empty());
}

TEST_F(InGameUiTest, AntialiasingWritesBackOnce) {
  open_settings();
  const hal::GraphicsSettingsState before = settings();
  gui.click("Antialiasing", "checkbox", draw);
  EXPECT_EQ(events(), std::vector<std::string>{"graphics"});
  // Comparing with a copy that differs in one field shows that the click left the other settings
  // alone.
  hal::GraphicsSettingsState expected = before;
  expected.antialiasing = !before.antialiasing;
  EXPECT_FALSE(settings_differ(settings(), expected));
  gui.frames(2, draw);
  EXPECT_EQ(events(), std::vector<std::string>{"graphics"});
}

TEST_F(InGameUiTest, FixedTakesTheWindowSizeAndShowsItsSlidersAtOnce) {
  open_settings();
  choose("Resolution", "Fixed");
  // The size comes from the encoder's 1280x720, not from the GUI's display, which is 800 high.
  EXPECT_TRUE(settings().resolution == hal::ResolutionMode::fixed(1280, 720));
  EXPECT_NE(find("Width", "slider"), nullptr);  // in the frame of the click
  EXPECT_EQ(find("Height", "slider")->value, "720");
  EXPECT_EQ(events(), std::vector<std::string>{"graphics"});

  context.get_mut<FakeEncoder>()->size = {1000, 600};
  gui.click("Resolution", "combo", draw);
  gui.frame(draw);
  ASSERT_NE(find("Fixed", "entry"), nullptr);
  EXPECT_EQ(find("Fixed", "entry")->value, "");  // no longer the window's size
  gui.click("Fixed", "entry", draw);
  // Picking the mode that is already active still takes the current window size.
  EXPECT_TRUE(settings().resolution == hal::ResolutionMode::fixed(1000, 600));
}

TEST_F(InGameUiTest, FixedKeepsTheWindowSizeWithinTheFixedRange) {
  context.get_mut<FakeEncoder>()->size = {5120, 2880};
  open_settings();
  choose("Resolution", "Fixed");
  // Each side is limited on its own: the width ends at the maximum while 2880 stays, so the
  // window's proportions are not kept.
  EXPECT_TRUE(settings().resolution == hal::ResolutionMode::fixed(hal::kMaxFixedSize, 2880));
  EXPECT_EQ(events(), std::vector<std::string>{"graphics"});
}

TEST_F(InGameUiTest, AShrunkRenderSizeIsNotedInTheSettingsWindow) {
  const std::string note = "Rendering at 1931x1086: the radiance hash map of 2560x1440 is more than this GPU can bind.";
  open_settings();
  EXPECT_EQ(find(note, "label"), nullptr);
  // The note is read from the camera while drawing, so no event is needed for it to appear or to
  // vanish.
  context.get_mut<testing_support::FakeCamera>()->note = note;
  gui.frames(2, draw);
  EXPECT_NE(find(note, "label"), nullptr);
  EXPECT_TRUE(events().empty());
  context.get_mut<testing_support::FakeCamera>()->note.clear();
  gui.frames(2, draw);
  EXPECT_EQ(find(note, "label"), nullptr);
}

TEST_F(InGameUiTest, ProportionalToWindowResetsTheScale) {
  hal::GraphicsSettingsState state = settings();
  state.resolution = hal::ResolutionMode::proportional(3);
  set_settings(state);
  open_settings();
  EXPECT_EQ(find("Scale factor", "combo")->value, "x3");
  choose("Resolution", "Proportional to window");
  // The mode was proportional already. Choosing it again takes the factor from 3 to 1, which is a
  // real change and raises one event.
  EXPECT_TRUE(settings().resolution == hal::ResolutionMode::proportional(1));
  EXPECT_EQ(events(), std::vector<std::string>{"graphics"});
}

TEST_F(InGameUiTest, TypedValuesAreClampedAndNotANumberIsDiscarded) {
  hal::GraphicsSettingsState state = settings();
  state.render_distance = 1000;
  // The "Width" slider used below is shown in fixed mode.
  state.resolution = hal::ResolutionMode::fixed(640, 480);
  set_settings(state);
  open_settings();

  // Comparisons with NaN are false, so a plain range clamp cannot be relied on to catch it. The
  // old value stays and no event is raised.
  type_into("Field-of-view", "nan");
  EXPECT_EQ(settings().field_of_view, state.field_of_view);
  EXPECT_TRUE(events().empty());

  type_into("Render distance", "10000");
  EXPECT_EQ(settings().render_distance, hal::kMaxRenderDistance);
  type_into("Width", "0");
  EXPECT_EQ(settings().resolution.width, 1u);
  type_into("LOD bias", "0.25");
  EXPECT_FLOAT_EQ(settings().lod_bias, 0.25f);
}

TEST_F(InGameUiTest, VsyncEntriesFollowTheSurface) {
  struct Case {
    std::vector<std::uint8_t> modes;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {{hal::kVsyncOn}, {"Vsync"}},
      {{hal::kVsyncImmediate, hal::kVsyncFast, hal::kVsyncOn}, {"Immediate", "Fast VSync", "Vsync"}},
  };
  open_settings();
  for (const Case& c : cases) {
    // Swapped while the settings window is open, so the entries have to follow the surface's
    // present list and not one kept from opening.
    context.get_mut<FakeSurface>()->modes = c.modes;
    gui.click("VSync", "combo", draw);
    gui.frame(draw);
    std::vector<std::string> entries;
    // Widgets are gathered in the probe's order, so the comparison covers the order of the entries
    // as well as their names.
    for (const ProbedWidget& widget : gui.probe().widgets())
      if (widget.kind == "entry") entries.push_back(widget.label);
    EXPECT_EQ(entries, c.entries);
    gui.click("VSync", "combo", draw);  // closes it
  }
  // Relies on the last case, whose modes are still set and include this one.
  choose("VSync", "Immediate");
  EXPECT_EQ(settings().vsync, hal::kVsyncImmediate);
}

TEST_F(InGameUiTest, GpuChoiceRaisesOnlyOnAnotherAdapter) {
  open_settings();
  EXPECT_EQ(find("GPU", "combo")->value, "Discrete");
  choose("GPU", "Discrete");
  EXPECT_TRUE(events().empty());
  choose("GPU", "Software");
  EXPECT_EQ(events(), std::vector<std::string>{"gpu"});
  EXPECT_EQ(*context.get<hal::GpuSelection>()->get().selection.name, "Software");
}

TEST_F(InGameUiTest, DebugWindowReadsTheGame) {
  ASSERT_NE(find(debug_display::kDebugWindow, "window"), nullptr);
  // The player stands at (256, -128, 1000) and the row divides by 256: 1.0, -0.5 and 3.90625,
  // shown as 3.91.
  EXPECT_NE(find("Position: Vec3(1.0, -0.5, 3.91)", "label"), nullptr);
  // The player and the seven others spawned by the fixture.
  EXPECT_NE(find("Entities: 8", "label"), nullptr);
  EXPECT_NE(find("Entities: 8", "label"), nullptr);
  context.get_mut<state::SelectedMaterial>()->select_next();
  context.run();
  gui.frame(draw);
  EXPECT_NE(find("Placing: Green light", "label"), nullptr);
}

}  // namespace
}  // namespace client
