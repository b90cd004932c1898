#include "game/client/state/overlay_state.h"

#include <gtest/gtest.h>

namespace client::state {
namespace {

// Counts the change events that reach subscribers.
class ChangeCounter {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<OverlayState>>;
  static constexpr auto handlers() { return framework::handlers(&ChangeCounter::on_changed); }
  explicit ChangeCounter(Dependencies) {}
  void on_changed(const OverlayStateChanged&) { ++count; }
  int count = 0;
};

class OverlayStateTest : public testing::Test {
 protected:
  OverlayStateTest() { context.flush(framework::InstallSystem::of<ChangeCounter>()); }
  int changes() const { return context.get<ChangeCounter>()->count; }
  void toggle() {
    auto overlay = context.get_mut<OverlayState>();
    overlay->get_mut().settings_open = !overlay->get().settings_open;
  }

  framework::Context context;
};

TEST_F(OverlayStateTest, StartsClosedAndUnchanged) {
  auto overlay = context.get<OverlayState>();
  EXPECT_FALSE(overlay->get().settings_open);
  EXPECT_FALSE(overlay->changed());
  EXPECT_EQ(changes(), 0);
}

TEST_F(OverlayStateTest, OneChangeEventPerCycle) {
  // Two uses before the event is handled: one event.
  toggle();
  toggle();
  EXPECT_TRUE(context.get<OverlayState>()->changed());
  context.run();
  EXPECT_EQ(changes(), 1);
  EXPECT_FALSE(context.get<OverlayState>()->changed());
  // A use in the next frame, after the event was handled: a second one.
  toggle();
  context.run();
  EXPECT_EQ(changes(), 2);
  // Reading never raises.
  EXPECT_TRUE(context.get<OverlayState>()->get().settings_open);
  context.run();
  EXPECT_EQ(changes(), 2);
}

TEST_F(OverlayStateTest, HandlingTheChangeNeverClosesTheWindow) {
  toggle();
  context.run();
  EXPECT_TRUE(context.get<OverlayState>()->get().settings_open);
  context.flush(OverlayStateChanged{});  // a stray event as well
  EXPECT_TRUE(context.get<OverlayState>()->get().settings_open);
}

TEST_F(OverlayStateTest, ANewInstallationStartsClosed) {
  toggle();
  context.flush(framework::UninstallSystem::of<ChangeCounter>());
  EXPECT_FALSE(context.contains<OverlayState>());
  context.flush(framework::InstallSystem::of<ChangeCounter>());
  EXPECT_FALSE(context.get<OverlayState>()->get().settings_open);
}

}  // namespace
}  // namespace client::state
