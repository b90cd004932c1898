/*
 * Drives the selected material through a framework context and checks that the index steps through
 * eight names and wraps, that mutable uses before the event is handled raise one event between
 * them, and that a reinstall goes back to index 0. Events wait in the context until run handles
 * them, so a test calls run wherever the next change must count as a new one.
 */
#include "game/client/state/selected_material.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client::state {
namespace {

// Counts the change events it sees, after the resource's own handler has re-armed the flag.
class ChangeCounter {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<SelectedMaterial>>;
  static constexpr auto handlers() { return framework::handlers(&ChangeCounter::on_changed); }
  explicit ChangeCounter(Dependencies) {}
  void on_changed(const SelectedMaterialChanged&) { ++count; }
  int count = 0;
};

TEST(SelectedMaterial, OneChangeEventPerHandledCycle) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<ChangeCounter>());
  EXPECT_EQ(context.get<SelectedMaterial>()->index(), 0u);
  EXPECT_EQ(context.get<SelectedMaterial>()->name(), "Red light");

  // Two uses before the event is handled: one event.
  context.get_mut<SelectedMaterial>()->select_next();
  context.get_mut<SelectedMaterial>()->select_next();
  EXPECT_TRUE(context.get<SelectedMaterial>()->changed());
  // Delivers the waiting event: the counter goes up by one and the changed flag is cleared, so the
  // next use can raise again.
  context.run();
  EXPECT_EQ(context.get<ChangeCounter>()->count, 1);
  EXPECT_FALSE(context.get<SelectedMaterial>()->changed());

  // A use after the event was handled: a second one.
  context.get_mut<SelectedMaterial>()->select_next();
  context.run();
  EXPECT_EQ(context.get<ChangeCounter>()->count, 2);
  // Three steps from 0 give index 3 although only two events were counted: sharing an event loses
  // no step.
  EXPECT_EQ(context.get<SelectedMaterial>()->index(), 3u);
  EXPECT_EQ(context.get<SelectedMaterial>()->name(), "White light");
}

TEST(SelectedMaterial, SwapsRunThroughTheEightNamesAndWrap) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<SelectedMaterial>());
  std::vector<std::string> names;
  // Nine rounds for eight names: the ninth reads index 0 again, and its own step then leaves index
  // 1.
  for (int i = 0; i < 9; ++i) {
    names.emplace_back(context.get<SelectedMaterial>()->name());
    context.get_mut<SelectedMaterial>()->select_next();
    context.run();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Red light", "Green light", "Blue light", "White light", "Red plastic",
                                             "Green plastic", "Blue plastic", "White plastic", "Red light"}));
  EXPECT_EQ(context.get<SelectedMaterial>()->index(), 1u);
}

TEST(SelectedMaterial, ANewInstallStartsAtTheFirstMaterial) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<SelectedMaterial>());
  context.get_mut<SelectedMaterial>()->get_mut().index = 5;
  // The uninstall drops the resource that holds 5, and the install after it builds a new one.
  context.flush(framework::UninstallSystem::of<SelectedMaterial>(), framework::InstallSystem::of<SelectedMaterial>());
  EXPECT_EQ(context.get<SelectedMaterial>()->index(), 0u);
}

}  // namespace
}  // namespace client::state
