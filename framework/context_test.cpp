/*
 * Checks the framework from outside by driving small test systems through a Context and comparing
 * what they wrote to a shared journal with an expected list. Most systems log their construction,
 * destruction and handler calls, so one list of strings captures build order, handling order and
 * teardown together. Parameterised suites cover queue order, installation and change flags; single
 * tests cover borrowing, resets, other threads and misuse that ends the process. The journal and
 * Script::raises are globals that outlive a test, so a test that depends on them has to set or
 * clear them first.
 */
#include "framework/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/resource.h"

namespace {

using framework::Context;
using framework::ContextHandle;
using framework::Deferred;
using framework::EventBatch;
using framework::EventBox;
using framework::InstallSystem;
using framework::Mutable;
using framework::Shared;
using framework::UninstallSystem;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Shared by the systems here because the framework constructs them itself and a test cannot hand
// them a log of its own. It has no lock, so note belongs on the test's main thread.
std::vector<std::string> journal;
void note(std::string entry) { journal.push_back(std::move(entry)); }

struct Step {
  int id;
};
struct Ping {};

// ---- order of handling ----

struct Script {
  // What to raise when a step with the given id is handled. Static because the test must fill it
  // in before the framework builds Script; it keeps its contents until the next test replaces or
  // clears it.
  static inline std::map<int, std::vector<EventBox>> raises;
  static constexpr auto handlers() { return framework::handlers(&Script::on_step); }
  explicit Script(ContextHandle context) : context(std::move(context)) {}
  // The id is noted before anything is raised, so the journal shows when each step was handled,
  // not when it was raised. The events are raised as copies, which leaves the script intact if an
  // id comes up again.
  void on_step(const Step& step) {
    note(std::to_string(step.id));
    if (auto it = raises.find(step.id); it != raises.end())
      for (const EventBox& event : it->second) context.raise(event);
  }
  ContextHandle context;
};

struct OrderCase {
  // Becomes part of the test's name, so it may hold just letters, digits and underscores and must
  // be unique within its suite. The other case tables follow the same rule.
  const char* name;
  // Ids raised together before a single run, so they start out side by side in the outermost
  // queue.
  std::vector<int> flushed;
  std::map<int, std::vector<EventBox>> raises;
  std::vector<std::string> expected;
};

class Order : public testing::TestWithParam<OrderCase> {};

// Script is installed by a flush of its own; the steps are then raised without running, so that
// the first one is handled with the rest already waiting.
TEST_P(Order, EventsAreHandledInQueueOrder) {
  journal.clear();
  Script::raises = GetParam().raises;
  Context context;
  context.flush(InstallSystem::of<Script>());
  for (int id : GetParam().flushed) context.handle().raise(Step{id});
  context.run();
  EXPECT_THAT(journal, ElementsAreArray(GetParam().expected));
}

// In batches_nest, step 1 raises a batch of 2, an inner batch and 5. Step 3 runs inside the inner
// batch, so the 6 it raises goes behind 4 but ahead of 5, giving 1, 2, 3, 4, 6, 5. In
// network_phase the batch queue after step 2 holds 3, the deferred 4 and 6; unwrapping the
// deferred event moves 4 behind 6, and the 7 raised by 6 lands behind 4. Step 5 waits in the outer
// queue until the batch is empty.
INSTANTIATE_TEST_SUITE_P(
    Framework, Order,
    testing::Values(
        OrderCase{"raised_after_queued_in_raise_order", {1, 5}, {{1, {Step{2}, Step{3}}}, {2, {Step{4}}}},
                  {"1", "5", "2", "3", "4"}},
        OrderCase{"batch_finishes_before_the_enclosing_queue_goes_on",
                  {1},
                  {{1, {EventBatch(Step{2}, Step{3}), Step{4}}}, {2, {Step{6}}}},
                  {"1", "2", "3", "6", "4"}},
        OrderCase{"batches_nest",
                  {1},
                  {{1, {EventBatch(Step{2}, EventBatch(Step{3}, Step{4}), Step{5})}}, {3, {Step{6}}}},
                  {"1", "2", "3", "4", "6", "5"}},
        OrderCase{"deferred_goes_behind_the_innermost_queue",
                  {1},
                  {{1, {EventBatch(Step{2}, Deferred(Step{3}), Step{4})}}, {2, {Step{5}}}},
                  {"1", "2", "4", "5", "3"}},
        OrderCase{"deferred_in_the_outermost_queue", {1, 2}, {{1, {Deferred(Step{3})}}, {2, {Step{4}}}},
                  {"1", "2", "4", "3"}},
        // The client's network phase: receive, poll, deferred session step, then flush.
        OrderCase{"network_phase",
                  {1},
                  {{1, {EventBatch(Step{2}, Step{3}, Deferred(Step{4})), Step{5}}}, {2, {Step{6}}}, {6, {Step{7}}}},
                  {"1", "2", "3", "6", "4", "7", "5"}},
        OrderCase{"empty_batch", {1}, {{1, {EventBatch(), Step{2}}}}, {"1", "2"}}),
    [](const auto& info) { return info.param.name; });

// ---- systems that log their lifetime ----

template <class Self>
struct Logged {
  // Runs as the base constructor, before the members and constructor body of Self, so the entry
  // precedes anything Self does while being built. Reading Self::name this early works because it
  // is a static constant.
  Logged() { note(std::string("+") + Self::name); }
  // Runs after the destructor body and members of Self are done, which makes this the last trace
  // of the object.
  ~Logged() { note(std::string("-") + Self::name); }
  // This also suppresses the implicit move, so a system cannot be duplicated and each "+" entry
  // stands for one object with one matching "-" entry.
  Logged(const Logged&) = delete;
};

// The bottom of the dependency chains below, with a lambda handler that takes the system as const
// and so borrows it shared.
struct Leaf : Logged<Leaf> {
  static constexpr const char* name = "Leaf";
  static constexpr auto handlers() {
    return framework::handlers(framework::on<Ping>([](const Leaf&, const Ping&) { note("ping Leaf"); }));
  }
};
struct Mid : Logged<Mid> {
  static constexpr const char* name = "Mid";
  using Dependencies = framework::Dependencies<Shared<Leaf>>;
  // Two handlers for the same event check declared order within one system. They also differ in
  // access: first borrows Mid mutably, second, being const, borrows it shared.
  static constexpr auto handlers() { return framework::handlers(&Mid::first, &Mid::second); }
  explicit Mid(Dependencies deps) : deps(deps) {}
  void first(const Ping&) { note("ping Mid 1"); }
  void second(const Ping&) const { note("ping Mid 2"); }
  Dependencies deps;
};
struct Top : Logged<Top> {
  static constexpr const char* name = "Top";
  using Dependencies = framework::Dependencies<Mutable<Mid>>;
  static constexpr auto handlers() { return framework::handlers(&Top::on_ping); }
  explicit Top(Dependencies deps) : deps(deps) {}
  void on_ping(const Ping&) {
    // A dependency's own dependencies are reachable through it while it is borrowed.
    auto mid = deps.get_mut<Mid>();
    // Goes through the mid guard, so mid has to stay in scope while leaf is being obtained.
    auto leaf = mid->deps.get<Leaf>();
    note("ping Top");
  }
  Dependencies deps;
};
// A second user of Mid beside Top, which lets the cases check that Mid stays until both are gone.
struct Side : Logged<Side> {
  static constexpr const char* name = "Side";
  using Dependencies = framework::Dependencies<Shared<Mid>>;
  static constexpr auto handlers() { return framework::handlers(&Side::on_ping); }
  explicit Side(Dependencies) {}
  void on_ping(const Ping&) { note("ping Side"); }
};
// Left, Right and Join form a diamond over Leaf: it must be built once, yet counted as needed
// twice. None of the three declares handlers, so they also cover systems without any.
struct Left : Logged<Left> {
  static constexpr const char* name = "Left";
  using Dependencies = framework::Dependencies<Shared<Leaf>>;
};
struct Right : Logged<Right> {
  static constexpr const char* name = "Right";
  using Dependencies = framework::Dependencies<Shared<Leaf>>;
};
struct Join : Logged<Join> {
  static constexpr const char* name = "Join";
  using Dependencies = framework::Dependencies<Shared<Left>, Shared<Right>>;
};

// Returning EventBox lets installs, uninstalls and plain events stand side by side in one list of
// a case.
template <class T>
EventBox install() {
  return InstallSystem::of<T>();
}
template <class T>
EventBox uninstall() {
  return UninstallSystem::of<T>();
}

struct InstallCase {
  const char* name;
  // Each inner list is raised as a whole and then run, so the outer list is a sequence of separate
  // runs on one context.
  std::vector<std::vector<EventBox>> flushes;
  std::vector<std::string> expected;
};

class Install : public testing::TestWithParam<InstallCase> {};

// The entry "end" separates what the events caused from what the Context destructor does. The
// inner block closes before the comparison so that the final teardown is in the journal as well.
TEST_P(Install, DependenciesComeFirstAndGoWhenNoLongerNeeded) {
  journal.clear();
  {
    Context context;
    for (const auto& flush : GetParam().flushes) {
      for (const EventBox& event : flush) context.handle().raise(event);
      context.run();
    }
    note("end");
  }
  EXPECT_THAT(journal, ElementsAreArray(GetParam().expected));
}

// In explicitly_installed_dependency_stays, installing Leaf after Top just marks the existing
// Leaf; removing Top then takes Mid, while Leaf remains until the context ends. With Top and Side
// installed, Mid has 2 dependents, so removing Top leaves 1 and Mid stays. In the handler order
// case Side is installed first, giving Leaf, Mid, Side, Top, and Ping follows that order. In the
// last case the first and third Ping meet no subscribers, so just the middle one leaves entries.
INSTANTIATE_TEST_SUITE_P(
    Framework, Install,
    testing::Values(
        InstallCase{"dependencies_first",
                    {{install<Top>()}},
                    {"+Leaf", "+Mid", "+Top", "end", "-Top", "-Mid", "-Leaf"}},
        InstallCase{"uninstall_takes_unneeded_dependencies",
                    {{install<Top>()}, {uninstall<Top>()}},
                    {"+Leaf", "+Mid", "+Top", "-Top", "-Mid", "-Leaf", "end"}},
        InstallCase{"explicitly_installed_dependency_stays",
                    {{install<Top>(), install<Leaf>()}, {uninstall<Top>()}},
                    {"+Leaf", "+Mid", "+Top", "-Top", "-Mid", "end", "-Leaf"}},
        InstallCase{"dependency_stays_while_another_needs_it",
                    {{install<Top>(), install<Side>()}, {uninstall<Top>()}, {uninstall<Side>()}},
                    {"+Leaf", "+Mid", "+Top", "+Side", "-Top", "-Side", "-Mid", "-Leaf", "end"}},
        InstallCase{"implicit_system_installed_explicitly_is_not_built_again",
                    {{install<Top>(), install<Mid>()}, {uninstall<Top>()}, {uninstall<Mid>()}},
                    {"+Leaf", "+Mid", "+Top", "-Top", "-Mid", "-Leaf", "end"}},
        InstallCase{"diamond",
                    {{install<Join>()}, {uninstall<Join>()}},
                    {"+Leaf", "+Left", "+Right", "+Join", "-Join", "-Right", "-Left", "-Leaf", "end"}},
        InstallCase{"context_drops_dependents_first",
                    {{install<Join>(), install<Side>()}},
                    {"+Leaf", "+Left", "+Right", "+Join", "+Mid", "+Side", "end", "-Side", "-Mid", "-Join", "-Right",
                     "-Left", "-Leaf"}},
        InstallCase{"handlers_by_installation_order_then_declaration_order",
                    {{install<Side>(), install<Top>(), Ping{}}},
                    {"+Leaf", "+Mid", "+Side", "+Top", "ping Leaf", "ping Mid 1", "ping Mid 2", "ping Side",
                     "ping Top", "end", "-Top", "-Side", "-Mid", "-Leaf"}},
        InstallCase{"install_and_uninstall_take_effect_in_queue_order",
                    {{Ping{}, install<Side>(), Ping{}, uninstall<Side>(), Ping{}}},
                    {"+Leaf", "+Mid", "+Side", "ping Leaf", "ping Mid 1", "ping Mid 2", "ping Side", "-Side", "-Mid",
                     "-Leaf", "end"}}),
    [](const auto& info) { return info.param.name; });

// ---- constructors and destructors raise events and borrow dependencies ----

struct Announcer {
  using Dependencies = framework::Dependencies<Mutable<Leaf>>;
  Announcer(ContextHandle context, Dependencies deps) : context(std::move(context)), deps(deps) {
    // Dependencies are complete before a dependent is constructed, so Leaf can already be borrowed
    // here.
    auto leaf = deps.get_mut<Leaf>();
    // Needs this-> because the parameter of the same name has been moved from and hides the
    // member.
    this->context.raise(Step{1});
  }
  // A dependent is destroyed before its dependencies, so Leaf still exists. The guard ends with
  // this body, before Leaf's own destruction asks for exclusive access.
  ~Announcer() {
    auto leaf = deps.get<Leaf>();
    context.raise(Step{2});
  }
  ContextHandle context;
  Dependencies deps;
};

// The event from the constructor is handled after the install event, hence "+Leaf" then "1". On
// uninstall, Leaf is released within the same event that destroyed Announcer, so "-Leaf" comes
// before the "2" its destructor raised. Script and Announcer do not log their own lifetime.
TEST(Framework, ConstructorsAndDestructorsRaiseEvents) {
  journal.clear();
  // Entries left by the Order cases would make steps 1 and 2 raise further events.
  Script::raises.clear();
  {
    Context context;
    context.flush(install<Script>(), install<Announcer>());
    context.flush(uninstall<Announcer>());
    context.flush(install<Announcer>());
  }
  // The last drop comes with the context: its event is discarded.
  EXPECT_THAT(journal, ElementsAre("+Leaf", "1", "-Leaf", "2", "+Leaf", "1", "-Leaf"));
}

TEST(Framework, LookupByType) {
  journal.clear();
  Context context;
  EXPECT_FALSE(context.contains<Mid>());
  context.flush(install<Top>());
  // Mid was installed just as a dependency of Top, and lookups do not tell that apart from an
  // explicit install.
  EXPECT_TRUE(context.contains<Mid>());
  { auto mid = context.get<Mid>(); }
  { auto mid = context.get_mut<Mid>(); }
  // Declared after context and so released before its destructor, which needs exclusive access to
  // each system. The guards before these two sit in blocks of their own because a mutable borrow
  // cannot overlap another.
  auto a = context.get<Mid>();
  auto b = context.get<Mid>();  // shared borrows coexist
}

// A handle taken through a dependency (to hand to worker threads) keeps the access the dependency was declared with.
template <class H>
concept MutablyBorrowable = requires(const H& handle) { handle.get_mut(); };
using HandleDeps = framework::Dependencies<Shared<Leaf>, Mutable<Mid>>;
// Checked at compile time: a handle to a Shared dependency must not offer get_mut at all, so wrong
// use by a worker fails to build.
static_assert(!MutablyBorrowable<decltype(std::declval<const HandleDeps&>().handle<Leaf>())>);
static_assert(MutablyBorrowable<decltype(std::declval<const HandleDeps&>().handle<Mid>())>);

TEST(Framework, HandlesFromDependenciesBorrowAsDeclared) {
  journal.clear();
  Context context;
  context.flush(install<Top>());
  // The borrow of Mid lasts just for this statement; the handle to Leaf taken through it stays
  // usable afterwards.
  framework::SystemHandle<const Leaf> leaf = context.get<Mid>()->deps.handle<Leaf>();
  framework::SystemHandle<const Mid> shared_mid = context.system_handle<Mid>();  // narrowing access is allowed
  framework::Ref<Leaf> a = leaf.get();
  framework::Ref<Mid> b = shared_mid.get();
  EXPECT_THAT(journal, ElementsAre("+Leaf", "+Mid", "+Top"));
}

// ---- reset ----

struct Base : Logged<Base> {
  static constexpr const char* name = "Base";
};
struct Dependent : Logged<Dependent> {
  static constexpr const char* name = "Dependent";
  using Dependencies = framework::Dependencies<Shared<Base>>;
  static constexpr auto handlers() { return framework::handlers(&Dependent::on_ping); }
  // Takes the dependencies without keeping them; declaring them is enough to tie this system to
  // Base for ordering and resets.
  Dependent(ContextHandle context, Dependencies) : context(std::move(context)) {}
  void on_ping(const Ping&) {
    note("ping Dependent");
    // Asks for the rebuild of its own dependency, which includes Dependent itself while its
    // handler is still running. That works because the reset waits until the event's last handler
    // has returned.
    context.request_reset<Base>();
  }
  ContextHandle context;
};
// Depends on Base just through Dependent, so its rebuild shows that a reset spreads transitively.
struct Far : Logged<Far> {
  static constexpr const char* name = "Far";
  using Dependencies = framework::Dependencies<Shared<Dependent>>;
  static constexpr auto handlers() { return framework::handlers(&Far::on_ping); }
  explicit Far(Dependencies) {}
  void on_ping(const Ping&) { note("ping Far"); }
};
// Has no link to Base and must therefore be built once and keep its place as last handler.
struct Bystander : Logged<Bystander> {
  static constexpr const char* name = "Bystander";
  static constexpr auto handlers() { return framework::handlers(&Bystander::on_ping); }
  void on_ping(const Ping&) { note("ping Bystander"); }
};

// Installation gives Base, Dependent, Far, Bystander. The first Ping reaches its three handlers
// before anything is torn down, then Far, Dependent and Base go and return in the opposite order.
// The second Ping repeats the same handler order, showing that rebuilt systems keep their
// positions. The comparison happens while the context is alive, so the final teardown is not in
// the list.
TEST(Framework, ResetRebuildsTheSystemAndItsDependentsAfterTheEvent) {
  journal.clear();
  Context context;
  context.flush(install<Far>(), install<Bystander>());
  context.flush(Ping{});
  context.flush(Ping{});
  EXPECT_THAT(journal, ElementsAre("+Base", "+Dependent", "+Far", "+Bystander",                      //
                                   "ping Dependent", "ping Far", "ping Bystander",                   //
                                   "-Far", "-Dependent", "-Base", "+Base", "+Dependent", "+Far",     //
                                   "ping Dependent", "ping Far", "ping Bystander",                   // order kept
                                   "-Far", "-Dependent", "-Base", "+Base", "+Dependent", "+Far"));
}

TEST(Framework, ResetOfASystemNotInstalledDoesNothing) {
  journal.clear();
  Context context;
  context.flush(install<Bystander>());
  // Made outside any event, this request stays pending until the Ping below has been handled, and
  // then finds no Base.
  context.handle().request_reset<Base>();
  context.flush(Ping{});
  EXPECT_THAT(journal, ElementsAre("+Bystander", "ping Bystander"));
}

// ---- change-flag resources ----

struct CounterChanged {};
class Counter : public framework::Resource<int, CounterChanged> {
 public:
  using Resource::Resource;
};

// The order of the members matters in the cases: Use{0, 3} means three reads and no mutable use.
struct Use {
  int mutable_uses;
  int reads;
};

struct CounterUser {
  using Dependencies = framework::Dependencies<Mutable<Counter>>;
  static constexpr auto handlers() { return framework::handlers(&CounterUser::on_use, &CounterUser::on_changed); }
  explicit CounterUser(Dependencies deps) : deps(deps) {}
  void on_use(const Use& use) {
    auto counter = deps.get_mut<Counter>();
    for (int i = 0; i < use.reads; ++i) (void)counter->get();
    for (int i = 0; i < use.mutable_uses; ++i) ++counter->get_mut();
  }
  // Counter is installed before CounterUser, so its own handler for the change has already run.
  // That is why "rearmed" is expected here and "flagged" would be a failure.
  void on_changed(const CounterChanged&) {
    auto counter = deps.get<Counter>();
    note("changed " + std::to_string(counter->get()) + (counter->changed() ? " flagged" : " rearmed"));
  }
  Dependencies deps;
};

struct ChangeCase {
  const char* name;
  std::vector<std::vector<Use>> flushes;
  std::vector<std::string> expected;
};

class ChangeFlag : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeFlag, RaisesOncePerCycle) {
  journal.clear();
  Context context;
  context.flush(install<CounterUser>());
  for (const auto& flush : GetParam().flushes) {
    for (const Use& use : flush) context.handle().raise(use);
    context.run();
  }
  EXPECT_THAT(journal, ElementsAreArray(GetParam().expected));
}

// Two uses queued together add 1 and 2. The first raises the change event, which lands behind the
// second, and the second finds the flag already set, so one event reports 3. In separate flushes
// the flag is re-armed in between, and the totals 1 and 2 are each reported.
INSTANTIATE_TEST_SUITE_P(
    Framework, ChangeFlag,
    testing::Values(ChangeCase{"reads_never_raise", {{Use{0, 3}}}, {}},
                    ChangeCase{"many_uses_in_one_event", {{Use{3, 0}}}, {"changed 3 rearmed"}},
                    ChangeCase{"uses_before_the_event_is_handled", {{Use{1, 0}, Use{2, 0}}}, {"changed 3 rearmed"}},
                    ChangeCase{"again_after_the_event",
                               {{Use{1, 0}}, {Use{1, 0}}},
                               {"changed 1 rearmed", "changed 2 rearmed"}}),
    [](const auto& info) { return info.param.name; });

struct FlagChanged {};
class Flag : public framework::Resource<bool, FlagChanged> {
 public:
  using Resource::Resource;
  // This declaration hides the inherited handlers, so they have to be joined in; without them the
  // change event would not re-arm the flag.
  static constexpr auto handlers() { return std::tuple_cat(Resource::handlers(), framework::handlers(&Flag::on_step)); }
  void on_step(const Step&) { get_mut() = true; }
};

TEST(Framework, ResourceWithHandlersOfItsOwn) {
  Context context;
  // The install, the step and the change event it raises are handled in this one flush, so the
  // checks below see the finished state.
  context.flush(install<Flag>(), Step{1});
  EXPECT_TRUE(context.get<Flag>()->get());
  EXPECT_FALSE(context.get<Flag>()->changed());  // its change event was handled and re-armed the flag
}

// ---- events from another thread ----

struct Collector {
  static constexpr auto handlers() { return framework::handlers(&Collector::on_step); }
  void on_step(const Step& step) { ids.push_back(step.id); }
  std::vector<int> ids;
};

// Covers the path through the locked inbox, where events of one producer must keep their order.
TEST(Framework, EventsFromAnotherThreadArriveInOrder) {
  Context context;
  context.flush(install<Collector>());
  ContextHandle handle = context.handle();
  std::thread producer([handle] {
    for (int i = 0; i < 1000; ++i) handle.raise(Step{i});
  });
  // Without the join, run could find its queues empty and return while the producer was still
  // raising.
  producer.join();
  context.run();
  // The borrow ends with this statement; the reference stays usable because Collector is neither
  // reset nor removed before the test ends.
  const auto& ids = context.get<Collector>()->ids;
  // An assertion that ends the test, since a shorter list would make the indexing below run past
  // its end.
  ASSERT_EQ(ids.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ids[i], i);
}

// The tag comes from the thread that builds the box. The box named there is first created empty on
// this thread, so the assignment has to bring the producer's tag along.
TEST(Framework, EventsAreTaggedWithTheRaisingThread) {
  EventBox here(Step{1});
  EventBox there;
  std::thread::id producer;
  std::thread([&] {
    there = EventBox(Step{2});
    producer = std::this_thread::get_id();
  }).join();
  EXPECT_EQ(here.raised_on(), std::this_thread::get_id());
  EXPECT_EQ(there.raised_on(), producer);
  EXPECT_EQ(there.get_if<Step>()->id, 2);
  EXPECT_EQ(there.get_if<Ping>(), nullptr);
}

TEST(Framework, TypeNamesAreFullyQualified) {
  EXPECT_EQ(framework::type_name<framework::EventBatch>(), "framework::EventBatch");
  EXPECT_NE(framework::type_id<Step>(), framework::type_id<Ping>());
  // Const and reference are ignored, so an event has one type id however it is passed.
  EXPECT_EQ(framework::type_id<const Step&>(), framework::type_id<Step>());
}

TEST(Framework, ParallelForWithoutAHookRunsInline) {
  Context context;
  std::vector<int> seen(10, 0);
  // With no hook set, the calls run one after another on this thread, so plain increments suffice.
  // A count other than 1 would mean an index skipped or repeated.
  context.handle().parallel_for(seen.size(), [&](std::size_t i) { seen[i] += 1; });
  EXPECT_THAT(seen, testing::Each(1));
}

// ---- misuse stops ----

struct BorrowTwice {
  using Dependencies = framework::Dependencies<Mutable<Leaf>>;
  static constexpr auto handlers() { return framework::handlers(&BorrowTwice::on_step); }
  explicit BorrowTwice(Dependencies deps) : deps(deps) {}
  // Step 0 borrows mutably and then shared, any other step the reverse. In both branches the
  // second borrow is expected to stop the program while the first guard is still held.
  void on_step(const Step& step) {
    if (step.id == 0) {
      auto held = deps.get_mut<Leaf>();
      auto again = deps.get<Leaf>();
    } else {
      auto held = deps.get<Leaf>();
      auto again = deps.get_mut<Leaf>();
    }
  }
  Dependencies deps;
};

// Has no behaviour of its own; the flag alone makes a borrow from another thread stop the program.
struct MainThreadOnly {
  static constexpr bool shareable = false;
};

// EXPECT_DEATH runs each case in a child process, so a stop there leaves this process and the
// later cases unharmed.
TEST(FrameworkDeathTest, MisuseStops) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and each case builds its own
    // context.
    void (*misuse)();
    // A regular expression matched against the child's error output, which is why the dots are
    // escaped.
    const char* message;
  };
  const Case cases[] = {
      {"double install", [] { Context().flush(install<Leaf>(), install<Leaf>()); }, "System was already installed\\."},
      {"uninstall of a system never installed", [] { Context().flush(uninstall<Leaf>()); },
       "System was not installed\\."},
      {"uninstall of an implicitly installed system", [] { Context().flush(install<Top>(), uninstall<Mid>()); },
       "System was not installed\\."},
      {"lookup of a missing system", [] { Context().get<Leaf>(); }, "System not found\\."},
      {"shared borrow while mutably borrowed",
       [] { Context().flush(install<BorrowTwice>(), Step{0}); },
       "Attempted to immutably borrow cell while it was mutably borrowed\\."},
      {"mutable borrow while borrowed",
       [] { Context().flush(install<BorrowTwice>(), Step{1}); },
       "Attempted to mutably borrow cell while other borrows already existed\\."},
      {"borrow of a thread-bound system from another thread",
       [] {
         Context context;
         context.flush(install<MainThreadOnly>());
         auto handle = context.system_handle<MainThreadOnly>();
         // Taking the handle and copying it into the thread is allowed; the borrow on the foreign
         // thread is what stops.
         std::thread([handle] { auto borrowed = handle.get(); }).join();
       },
       "System cannot be borrowed from another thread\\."},
      {"borrow through a handle of a removed system",
       [] {
         Context context;
         context.flush(install<Leaf>());
         // The handle shares ownership of the system's node, so it outlives the uninstall and
         // finds a node whose object is gone.
         auto handle = context.system_handle<Leaf>();
         context.flush(uninstall<Leaf>());
         auto borrowed = handle.get();
       },
       "System not found\\."},
      {"second take",
       [] {
         framework::TakeOnce<int> slot(3);
         (void)slot.take("Generator was already taken.");
         (void)slot.take("Generator was already taken.");
       },
       "Generator was already taken\\."},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since the cases share a single EXPECT_DEATH line.
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), c.message);
  }
}

// The weak pointer observes the value without keeping it alive. Moving value into the slot makes
// the slot its sole owner, so expiry after the block proves that the slot destroyed what nobody
// took.
TEST(Framework, TakeOnceReleasesAnUntakenValue) {
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  {
    framework::TakeOnce<std::shared_ptr<int>> slot(std::move(value));
    EXPECT_FALSE(slot.taken());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
