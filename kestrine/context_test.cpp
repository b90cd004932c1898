/*
 * Checks the rules by which a Context orders commands, keeps slots and frees what commands
 * capture. Most tests stand in for a worker on a single thread: they record commands in a
 * CommandBuffer, submit it, take jobs with next_job and run or drop them by hand. A taken job
 * still blocks whatever conflicts with it until it has run or been dropped, so a null from
 * next_job shows that the remaining work is waiting. Refusals end the process, so they are checked
 * with death tests, whose effects stay in the child process. Only the last test leaves the work to
 * a WorkerPool.
 */
#include "kestrine/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kestrine/internal/test_access.h"
#include "kestrine/test_support.h"
#include "kestrine/worker_pool.h"

namespace kestrine {
namespace {

using testing::Grid;
using testing::Mirror;
using testing::MirrorProvider;
using testing::run_ready;
using testing::Sum;
using testing::SumProvider;

// Each call makes a fresh descriptor. That matters because record and map_format use a descriptor
// up, so a view that is touched by several commands, or twice by one command, needs one call for
// each use.
ViewDescriptor<Grid> reading(const View<Grid>& view) { return ViewDescriptor<Grid>::read(view); }
ViewDescriptor<Grid> writing(const View<Grid>& view, std::uint32_t change = 0) {
  return ViewDescriptor<Grid>::write(view, change);
}

// Records a command that appends `name` to `log` when it runs.
void record_logged(CommandBuffer& buffer, Label label, std::initializer_list<DescriptorArg> views,
                   std::shared_ptr<std::vector<std::string>> log) {
  // The closure holds its own copy of the name and a share of the log, so both last as long as the
  // command does. The vector has no lock, so this helper suits only tests that run all their jobs
  // on one thread.
  buffer.record(label, views, [log, name = std::string(label.value_or(""))](CommandContext) { log->push_back(name); });
}

// ---- Hazards -------------------------------------------------------------------------------------------------------

struct HazardCase {
  const char* name;
  bool first_writes;
  bool second_writes;
  // When false, the second command uses another object of the same type, which must remove the
  // conflict even if both commands write.
  bool same_object;
  // When false, the second command goes into a buffer of its own that is submitted later. The
  // conflict must then be found against work left from an earlier submission rather than within
  // one buffer.
  bool one_buffer;
  // The expected answer: true exactly when both commands use the same object and at least one of
  // them writes it. Whether they share a buffer makes no difference.
  bool second_waits;
};

class Hazards : public ::testing::TestWithParam<HazardCase> {};

// Asks for two jobs before running either. If the second command conflicts with the first, the
// second request gives null, and the job appears only after the first has run. Otherwise both jobs
// are in hand at once and are run in submission order, so the same log is expected in either case.
TEST_P(Hazards, SecondCommandWaitsOnlyForConflictingAccess) {
  const HazardCase& c = GetParam();
  Context context = Context::create();
  Object a = context.allocate<Grid>(4, "A");
  Object b = context.allocate<Grid>(4, "B");
  View<Grid> first_view = a.view<Grid>();
  View<Grid> second_view = c.same_object ? a.view<Grid>() : b.view<Grid>();
  auto log = std::make_shared<std::vector<std::string>>();

  CommandBuffer first_buffer("First buffer");
  CommandBuffer second_buffer("Second buffer");
  auto d1 = c.first_writes ? writing(first_view) : reading(first_view);
  auto d2 = c.second_writes ? writing(second_view) : reading(second_view);
  record_logged(first_buffer, "first", {d1}, log);
  record_logged(c.one_buffer ? first_buffer : second_buffer, "second", {d2}, log);
  context.submit(std::move(first_buffer));
  if (!c.one_buffer) context.submit(std::move(second_buffer));

  JobPtr j1 = context.next_job();
  ASSERT_NE(j1, nullptr);
  JobPtr j2 = context.next_job();
  EXPECT_EQ(j2 == nullptr, c.second_waits);
  run_job(std::move(j1));
  // Only the waiting cases come here with a null. Running j1 retired its node, and that must have
  // made the second command ready.
  if (j2 == nullptr) j2 = context.next_job();
  ASSERT_NE(j2, nullptr);
  run_job(std::move(j2));
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(context.next_job(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Kestrine, Hazards,
    ::testing::Values(HazardCase{"ReadRead", false, false, true, true, false},
                      HazardCase{"WriteThenRead", true, false, true, true, true},
                      HazardCase{"ReadThenWrite", false, true, true, true, true},
                      HazardCase{"WriteThenWrite", true, true, true, true, true},
                      HazardCase{"WriteThenWriteAcrossSubmissions", true, true, true, false, true},
                      HazardCase{"ReadThenWriteAcrossSubmissions", false, true, true, false, true},
                      HazardCase{"ReadReadAcrossSubmissions", false, false, true, false, false},
                      HazardCase{"WritesOfDifferentObjects", true, true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hazards, WriterWaitsForEveryEarlierReader) {
  Context context = Context::create();
  // The Object is a temporary that is gone after this statement. The test goes on with the view
  // alone, as many below do.
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  auto log = std::make_shared<std::vector<std::string>>();
  CommandBuffer buffer;
  auto r1 = reading(view);
  auto r2 = reading(view);
  auto w = writing(view);
  record_logged(buffer, "r1", {r1}, log);
  record_logged(buffer, "r2", {r2}, log);
  record_logged(buffer, "w", {w}, log);
  context.submit(std::move(buffer));
  JobPtr j1 = context.next_job();
  JobPtr j2 = context.next_job();
  ASSERT_TRUE(j1 && j2);
  EXPECT_EQ(context.next_job(), nullptr);
  // The later reader runs first on purpose: the writer has to wait until both are done, in
  // whichever order they finish, and not just for the most recent one.
  run_job(std::move(j2));
  EXPECT_EQ(context.next_job(), nullptr);  // still one reader left
  run_job(std::move(j1));
  EXPECT_EQ(run_ready(context), 1);
  EXPECT_EQ(log->back(), "w");
}

struct SameCommandCase {
  const char* name;
  bool first_writes;
  bool second_writes;
};

class TwoViewsOfOneSlot : public ::testing::TestWithParam<SameCommandCase> {};

// Both descriptors name the same slot within one command. Two reads can share the value, but any
// pair with a write would let the body hold an exclusive and a shared access, or two exclusive
// ones, to the same value. Such a command could not be put right by ordering, so it is refused.
TEST_P(TwoViewsOfOneSlot, OnlyTwoReadsAreAccepted) {
  const SameCommandCase& c = GetParam();
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1, "Sphere volume").view<Grid>();
  // Runs in this process for the accepted case and inside the death test for the others. The count
  // of 1 shows that the accepted pair makes one job, not one for each view.
  auto submit = [&] {
    CommandBuffer buffer("Terrain destruction command buffer");
    auto d1 = c.first_writes ? writing(view) : reading(view);
    auto d2 = c.second_writes ? writing(view) : reading(view);
    buffer.record("Copy bricktree", {d1, d2}, [](CommandContext) {});
    context.submit(std::move(buffer));
    EXPECT_EQ(run_ready(context), 1);
  };
  if (!c.first_writes && !c.second_writes) {
    submit();
  } else {
    EXPECT_DEATH(submit(),
                 "Attempted to use two conflicting views of object 'Sphere volume' with command 'Copy bricktree' "
                 "in buffer 'Terrain destruction command buffer'");
  }
}

INSTANTIATE_TEST_SUITE_P(Kestrine, TwoViewsOfOneSlot,
                         ::testing::Values(SameCommandCase{"ReadRead", false, false},
                                           SameCommandCase{"ReadWrite", false, true},
                                           SameCommandCase{"WriteRead", true, false},
                                           SameCommandCase{"WriteWrite", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KestrineDeathTest, ConflictTextLeavesOutAbsentLabels) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  auto d1 = writing(view);
  auto d2 = reading(view);
  buffer.record(std::nullopt, {d1, d2}, [](CommandContext) {});
  // Recording the command has already succeeded, so the conflict is found at submission. The line
  // break at the end of the pattern also pins down that an absent label leaves no empty quotes or
  // spare space behind.
  EXPECT_DEATH(context.submit(std::move(buffer)), "Attempted to use two conflicting views of object with command in buffer\n");
}

// The view is recorded without complaint, because a buffer is not tied to a context until it is
// submitted. Submission is the first point where the view's owner can be compared with the context
// that is to run the command.
TEST(KestrineDeathTest, ViewOfAnotherContextsObject) {
  Context context = Context::create();
  Context other = Context::create();
  View<Grid> view = other.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  auto d = reading(view);
  buffer.record("Copy", {d}, [](CommandContext) {});
  EXPECT_DEATH(context.submit(std::move(buffer)), "View did not belong to this context\\.");
}

// The two views lie in different slots, so comparing slots alone would not reveal this conflict.
// Writing an object's own format also leads to an update of its derived copy, which the same
// command wants to read. The refusal must not depend on which view is listed first, so both orders
// are tried.
TEST(KestrineDeathTest, WriteTogetherWithOwnDerivedFormatIsRefused) {
  Context context = Context::create();
  auto provider = std::make_shared<MirrorProvider>();
  Object object = context.allocate<Grid>(1, "Chunk", {provider});
  for (bool write_first : {true, false}) {
    CommandBuffer buffer("Buffer");
    auto w = writing(object.view<Grid>());
    auto r = ViewDescriptor<Mirror>::read(object.view<Mirror>());
    if (write_first) {
      buffer.record("Both", {w, r}, [](CommandContext) {});
    } else {
      buffer.record("Both", {r, w}, [](CommandContext) {});
    }
    EXPECT_DEATH(context.submit(std::move(buffer)),
                 "Attempted to use two conflicting views of object 'Chunk' with command 'Both' in buffer 'Buffer'");
  }
}

// ---- Objects and slots ---------------------------------------------------------------------------------------------

TEST(Objects, SlotsComeBackOnlyAfterTheNextSubmission) {
  Context context = Context::create();
  auto provider = std::make_shared<MirrorProvider>();
  Object a = context.allocate<Grid>(1, std::nullopt, {provider});
  // Here p is the slot of the object's own format and d that of its derived copy. One allocation
  // with a single provider takes two slots, and both have to be withheld after the release.
  const std::uint32_t p = a.slot();
  const std::uint32_t d = a.derived_formats().at(0).slot;
  Object copy = a;
  copy = Object();  // not the last handle: nothing happens
  a = Object();
  Object before = context.allocate<Grid>(1);
  EXPECT_NE(before.slot(), p);
  EXPECT_NE(before.slot(), d);
  context.submit(CommandBuffer());
  Object after = context.allocate<Grid>(1, std::nullopt, {provider});
  // The release frees p first and d second, and the slot freed last is reused first. The new
  // object therefore gets d for its own format and p for its derived one, the reverse of the old
  // layout.
  EXPECT_EQ(after.slot(), d);
  EXPECT_EQ(after.derived_formats().at(0).slot, p);
}

// A submitted command keeps the slots it views (and so their values) without holding its objects: an object released
// meanwhile gives its slots back only at the first submission after its last such command has retired. A derived
// update keeps both the slots it reads and writes.
TEST(Objects, SlotsOfAReleasedObjectWaitForItsUnfinishedCommands) {
  struct Case {
    const char* name;
    bool write;         // a command writes the object's own format (and a derived update follows it)
    bool read_derived;  // a later command reads the derived format (after that update, if any)
  };
  for (const Case& c : {Case{"writes its own format", true, false}, Case{"reads its derived format", false, true},
                        Case{"writes, then reads the derived format", true, true}}) {
    SCOPED_TRACE(c.name);
    Context context = Context::create();
    auto provider = std::make_shared<MirrorProvider>();
    Object a = context.allocate<Grid>(1, std::nullopt, {provider});
    const std::uint32_t p = a.slot();
    const std::uint32_t d = a.derived_formats().at(0).slot;
    auto ran = std::make_shared<int>(0);
    CommandBuffer buffer;
    if (c.write) buffer.record("Write", {writing(a.view<Grid>())}, [ran](CommandContext) { ++*ran; });
    if (c.read_derived) {
      buffer.record("Read", {ViewDescriptor<Mirror>::read(a.view<Mirror>())}, [ran](CommandContext) { ++*ran; });
    }
    // A write brings one derived update with it, which is a job but not a recorded command. The
    // three cases thus give 1 command and 2 jobs, 1 command and 1 job, and 2 commands and 3 jobs;
    // ran counts only the commands.
    const int commands = (c.write ? 1 : 0) + (c.read_derived ? 1 : 0);
    const int jobs = commands + (c.write ? 1 : 0);
    context.submit(std::move(buffer));
    // This drops the last handle while the commands are still waiting. From here on only the
    // submitted work can keep the slots p and d from being handed out.
    a = Object();
    std::vector<Object> others;  // kept: their slots would come back first
    auto expect_held = [&](const std::string& when) {
      // The probe has a derived format too, so it takes two slots. If either p or d had come back
      // too early, it would be among the next ones given out and be caught here.
      const Object& other = others.emplace_back(context.allocate<Grid>(1, std::nullopt, {provider}));
      for (std::uint32_t slot : {other.slot(), other.derived_formats().at(0).slot}) {
        EXPECT_NE(slot, p) << when;
        EXPECT_NE(slot, d) << when;
      }
    };
    context.submit(CommandBuffer());
    expect_held("released, nothing run yet");
    // One at a time, in the order they wait for each other, with a submission after each but the last.
    for (int i = 1; i <= jobs; ++i) {
      JobPtr job = context.next_job();
      ASSERT_NE(job, nullptr);
      run_job(std::move(job));
      expect_held(std::to_string(i) + " retired, no submission since");
      // After the last job the loop stops without a submission, so the check just made shows that
      // retiring alone does not return the slots. The submission after the loop is then the one
      // that does.
      if (i == jobs) break;
      context.submit(CommandBuffer());
      expect_held(std::to_string(i) + " retired, then a submission");
    }
    EXPECT_EQ(context.next_job(), nullptr);
    EXPECT_EQ(*ran, commands);
    context.submit(CommandBuffer());
    Object after = context.allocate<Grid>(1, std::nullopt, {provider});
    EXPECT_EQ(after.slot(), d);
    EXPECT_EQ(after.derived_formats().at(0).slot, p);
  }
}

// An unsubmitted buffer lets go of what its commands hold in the order they were recorded, a command's closure before
// its views, whether it is dropped or overwritten: the slots are freed in that order, and the last one freed is the
// first reused.
TEST(Objects, UnsubmittedBufferGivesSlotsBackInRecordingOrder) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "overwritten" : "dropped");
    Context context = Context::create();
    Object captured = context.allocate<Grid>(1);
    Object viewed = context.allocate<Grid>(1);
    const std::uint32_t c = captured.slot();
    const std::uint32_t v = viewed.slot();
    {
      CommandBuffer buffer;
      // Moving the object into the closure makes the closure its only holder. Once viewed is
      // cleared on the next line, the recorded view is likewise all that holds the other slot, so
      // both fates hang on the buffer.
      buffer.record("Never", {reading(viewed.view<Grid>())}, [captured = std::move(captured)](CommandContext) {});
      viewed = Object();
      if (overwritten) buffer = CommandBuffer();
    }
    // Nothing is reused before a submission, so an empty one is needed to make the two freed slots
    // available.
    context.submit(CommandBuffer());
    // The closure went first and freed c, then the view freed v, so v is on top and is reused
    // first. The temporary object made here dies at the end of the statement, but its slot stays
    // back until another submission, which is why the next allocation gets c and not v again.
    EXPECT_EQ(context.allocate<Grid>(1).slot(), v);
    EXPECT_EQ(context.allocate<Grid>(1).slot(), c);
  }
}

// Derived formats keep the order of the providers given to allocate: Mirror comes first and Sum
// second. A view is looked up by its type, and it carries the slot of that format rather than the
// object's own.
TEST(Objects, ViewsOfOwnAndDerivedFormats) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(3, "Chunk", {std::make_shared<MirrorProvider>(), std::make_shared<SumProvider>()});
  EXPECT_EQ(object.label(), "Chunk");
  EXPECT_EQ(object.descriptor<std::uint32_t>(), 3u);
  EXPECT_FALSE(object.view<Grid>().derived());
  EXPECT_EQ(object.view<Grid>().slot(), object.slot());
  ASSERT_EQ(object.derived_formats().size(), 2u);
  EXPECT_TRUE(object.view<Mirror>().derived());
  EXPECT_EQ(object.view<Mirror>().slot(), object.derived_formats()[0].slot);
  EXPECT_EQ(object.view<Sum>().slot(), object.derived_formats()[1].slot);
  Object plain = context.allocate<Grid>(1);
  EXPECT_TRUE(plain.derived_formats().empty());
  EXPECT_FALSE(plain.label().has_value());
}

// The last handles are released when no Context handle exists any more. Reading a slot number,
// copying a handle and giving up the last one must therefore all work without the context that
// made the object.
TEST(Objects, OutliveTheirContext) {
  Object survivor;
  {
    Context context = Context::create();
    survivor = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  }
  Object copy = survivor;
  EXPECT_EQ(copy.view<Grid>().slot(), survivor.slot());
  copy = Object();
  survivor = Object();
}

// A submission's id must differ from the ids of both contexts, not only from other submissions, so
// a number of one kind can never be mistaken for one of the other.
TEST(Objects, IdsAreUniqueAcrossContexts) {
  Context a = Context::create();
  Context b = Context::create();
  EXPECT_NE(a.id(), b.id());
  Submission s = a.submit(CommandBuffer());
  EXPECT_NE(s.id, a.id());
  EXPECT_NE(s.id, b.id());
}

struct Other {};

// Reports whatever type id it was built with, while create always makes an Other. That lets a test
// give it the parent's type and provoke the clash; a provider in real use has to report the type
// it creates.
class OtherProvider final : public DerivedFormatProvider {
 public:
  explicit OtherProvider(TypeId type) : type_(type) {}
  ErasedValue create(AnyDescriptor) const override { return ErasedValue::make<Other>(); }
  TypeId type_id() const override { return type_; }
  void update(CommandContext, std::span<const void* const>) const override {}

 private:
  TypeId type_;
};

TEST(KestrineDeathTest, AllocationRefusals) {
  Context context = Context::create();
  auto mirror = std::make_shared<MirrorProvider>();
  auto as_parent = std::make_shared<OtherProvider>(TypeId::of<Grid>());
  EXPECT_DEATH(context.allocate<Grid>(1, std::nullopt, {mirror, mirror}), "Duplicate derived formats\\.");
  EXPECT_DEATH(context.allocate<Grid>(1, std::nullopt, {mirror, as_parent}),
               "Derived format cannot be the same type as parent\\.");
  std::vector<ProviderRef> many;
  // One more than the limit of 256. The list repeats a single provider, so it also breaks the rule
  // against duplicates; the expected text shows that the number of formats is checked before they
  // are compared.
  for (int i = 0; i < 257; ++i) many.push_back(mirror);
  EXPECT_DEATH(context.allocate<Grid>(1, std::nullopt, std::span<const ProviderRef>(many)),
               "An object cannot have more than 256 derived formats\\.");
  Object object = context.allocate<Grid>(1, "Chunk");
  // The lookup is by type, so asking for a format the object was not allocated with ends the
  // process instead of giving an empty view. The text names the type, and the label if there is
  // one.
  EXPECT_DEATH(object.view<Mirror>(), "Derived format kestrine::testing::Mirror of object 'Chunk' did not exist\n");
  Object unlabelled = context.allocate<Grid>(1);
  EXPECT_DEATH(unlabelled.view<Mirror>(), "Derived format kestrine::testing::Mirror of object did not exist\n");
}

// ---- Descriptors, lookups and borrows ------------------------------------------------------------------------------

TEST(Descriptors, WriteDescriptorGivesItsChangeToTheBuffer) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  auto w = writing(view, 42);
  ASSERT_TRUE(w.change().has_value());
  CommandBuffer buffer;
  // Recording works on w itself and not on a copy: afterwards w is marked as used and its change,
  // 42, has moved into the buffer. Before the call the change could still be read from the
  // descriptor.
  buffer.record("Write", {w}, [](CommandContext) {});
  EXPECT_TRUE(w.used());
  EXPECT_FALSE(w.change().has_value());
}

// A descriptor serves for one use, whether that is a recorded command or a mapping. The two blocks
// cover both as the second use, with and without a label in the text.
TEST(KestrineDeathTest, DescriptorReuse) {
  Context context = Context::create();
  View<Grid> labelled = context.allocate<Grid>(1, "Sphere volume").view<Grid>();
  View<Grid> plain = context.allocate<Grid>(1).view<Grid>();
  EXPECT_DEATH(
      {
        CommandBuffer buffer;
        auto d = reading(labelled);
        buffer.record("One", {d}, [](CommandContext) {});
        buffer.record("Two", {d}, [](CommandContext) {});
      },
      "Attempted to reuse view descriptor 'Sphere volume'");
  EXPECT_DEATH(
      {
        CommandBuffer buffer;
        auto d = reading(plain);
        buffer.record("One", {d}, [](CommandContext) {});
        buffer.map_format(d);
      },
      "Attempted to reuse view descriptor\n");
}

struct LookupCase {
  const char* name;
  bool declare_write;
  bool ask_mut;
  // The object's label owns its text, while the two labels below accept only static text, as the
  // assertions further down check.
  std::optional<std::string> object_label;
  Label command_label;
  Label buffer_label;
  std::string message;  // empty: the lookup succeeds
};

class Lookups : public ::testing::TestWithParam<LookupCase> {};

// A body may only ask for a view its command declared, and in the same mode. The rule is strict in
// both directions: a declared write does not allow a shared view, just as a declared read does not
// allow an exclusive one.
TEST_P(Lookups, MatchTheDeclaredAccessExactly) {
  const LookupCase& c = GetParam();
  auto attempt = [&] {
    Context context = Context::create();
    View<Grid> view = context.allocate<Grid>(1, c.object_label).view<Grid>();
    // Carries the same label as the declared object, so the expected text is the same whichever of
    // the two the body ends up asking for.
    View<Grid> undeclared = context.allocate<Grid>(1, c.object_label).view<Grid>();
    CommandBuffer buffer(c.buffer_label);
    auto d = c.declare_write ? writing(view) : reading(view);
    const bool ask_mut = c.ask_mut;
    const bool expect_success = c.message.empty();
    buffer.record(c.command_label, {d}, [=](CommandContext ctx) {
      // Each failing case should break one rule only. If the mode asked for matches the
      // declaration, the object must be the wrong one, so the undeclared view is used; if the
      // modes differ, the declared view is used. UndeclaredNoLabels declares a read and asks for a
      // read, so it takes the first way; WriteAskedShared takes the second.
      const View<Grid>& target = expect_success ? view : (c.declare_write == ask_mut ? undeclared : view);
      if (ask_mut) {
        auto value = ctx.view_mut(target);
        value->cells[0] = 1;
      } else {
        auto value = ctx.view(target);
        (void)value->cells[0];
      }
    });
    context.submit(std::move(buffer));
    EXPECT_EQ(run_ready(context), 1);
  };
  if (c.message.empty()) {
    attempt();
  } else {
    EXPECT_DEATH(attempt(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kestrine, Lookups,
    ::testing::Values(
        LookupCase{"ReadAsRead", false, false, "A", "C", "B", ""},
        LookupCase{"WriteAsWrite", true, true, "A", "C", "B", ""},
        LookupCase{"WriteAskedShared", true, false, "Sphere volume", "Copy brick reader",
                   "Flat generation command buffer",
                   "View 'Sphere volume' was not referenced by command 'Copy brick reader' \\(from command buffer "
                   "'Flat generation command buffer'\\)"},
        LookupCase{"ReadAskedExclusive", false, true, std::nullopt, "Copy", std::nullopt,
                   "View was not referenced by command 'Copy'\n"},
        LookupCase{"UndeclaredNoLabels", false, false, std::nullopt, std::nullopt, std::nullopt,
                   "View was not referenced by command\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the shared borrow count of one view to its limit. The view is declared twice, yet the two
// declarations do not give two allowances: 65534 borrows succeed and the next one ends the
// process, although no exclusive borrow exists.
TEST(Borrows, CountersFollowSharedAndExclusiveRules) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  auto r1 = reading(view);
  auto r2 = reading(view);
  bool ran = false;
  buffer.record("Two reads", {r1, r2}, [&](CommandContext ctx) {
    // The vector keeps each borrow alive. Without it a borrow would end at once and the count
    // would never rise.
    std::vector<Ref<Grid>> borrows;
    for (int i = 0; i < 0xFFFE; ++i) borrows.push_back(ctx.view(view));
    EXPECT_DEATH(ctx.view(view), "Attempted to immutably borrow cell while it was mutably borrowed\\.");
    ran = true;
  });
  context.submit(std::move(buffer));
  run_ready(context);
  // The checks sit inside the body, so a body that never ran would let the test pass without
  // checking anything. The flag rules that out.
  EXPECT_TRUE(ran);
}

TEST(Borrows, EndingAnExclusiveBorrowFreesTheEntry) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  bool ran = false;
  buffer.record("Write", {writing(view)}, [&](CommandContext ctx) {
    { auto first = ctx.view_mut(view); }
    // This works only because the inner block has ended the first borrow. The second one is still
    // alive on the next line, so a third must be refused.
    auto second = ctx.view_mut(view);
    EXPECT_DEATH(ctx.view_mut(view), "Attempted to mutably borrow cell while other borrows already existed\\.");
    ran = true;
  });
  context.submit(std::move(buffer));
  run_ready(context);
  EXPECT_TRUE(ran);
}

// ---- Submissions ---------------------------------------------------------------------------------------------------

TEST(Submissions, CompletionIncludingEntryReuse) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  Submission empty = context.submit(CommandBuffer("Empty"));
  // A buffer without commands has nothing to wait for: it gets entry 0 and counts as complete as
  // soon as submit returns.
  EXPECT_EQ(empty.buffer, 0u);
  EXPECT_EQ(empty.context, context.id());
  EXPECT_TRUE(context.is_complete(empty));

  auto submit_write = [&] {
    CommandBuffer buffer("Write");
    auto w = writing(view);
    buffer.record("Write", {w}, [](CommandContext) {});
    return context.submit(std::move(buffer));
  };
  Submission first = submit_write();
  EXPECT_FALSE(context.is_complete(first));
  EXPECT_EQ(run_ready(context), 1);
  EXPECT_TRUE(context.is_complete(first));
  Submission second = submit_write();  // takes the entry the first one left
  // Both submissions share one entry, so the entry alone cannot tell them apart. Asking about the
  // first must still give true while the second is pending, which works only if the id is compared
  // as well.
  EXPECT_EQ(second.buffer, first.buffer);
  EXPECT_TRUE(context.is_complete(first));
  EXPECT_FALSE(context.is_complete(second));
  run_ready(context);
  EXPECT_TRUE(context.is_complete(second));
}

// The write leads to an update of the derived copy, and that update belongs to the submission that
// wrote. Completion therefore means that the derived value is up to date too, not merely that the
// recorded commands have run.
TEST(Submissions, DerivedUpdatesCountTowardTheirSubmission) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  CommandBuffer buffer;
  auto w = writing(object.view<Grid>());
  buffer.record("Write", {w}, [](CommandContext) {});
  Submission submission = context.submit(std::move(buffer));
  run_job(context.next_job());  // the write
  EXPECT_FALSE(context.is_complete(submission));
  EXPECT_EQ(run_ready(context), 1);  // its update
  EXPECT_TRUE(context.is_complete(submission));
}

TEST(KestrineDeathTest, SubmissionPolledOnAnotherContext) {
  Context context = Context::create();
  Context other = Context::create();
  // The submission is empty and so already complete. The owner must still be checked, since other
  // would otherwise answer about an entry that is not its own.
  Submission submission = context.submit(CommandBuffer());
  EXPECT_DEATH((void)other.is_complete(submission), "Submission was not owned by this context\\.");
}

TEST(Submissions, KeysBeyondSixteenBits) {
  Context context = Context::create();
  View<Grid> shared = context.allocate<Grid>(1).view<Grid>();
  View<Grid> last = context.allocate<Grid>(1).view<Grid>();
  // Chosen to exceed 65536, so that both the node keys and the number of commands the writer waits
  // for pass the 16-bit range. A key cut to 16 bits would link the writer to the wrong nodes and
  // let it run early.
  constexpr int readers = 70000;
  auto count = std::make_shared<int>(0);
  CommandBuffer buffer;
  for (int i = 0; i < readers; ++i) {
    buffer.record("Read", {reading(shared)}, [count](CommandContext) { ++*count; });
  }
  // The writer waits for all 70000 readers: its edges outnumber any 16-bit key.
  bool writer_ran = false;
  buffer.record("Write", {writing(shared), writing(last)}, [&](CommandContext) {
    // If the writer ran before some reader, the count would be below 70000 here. It can be
    // compared exactly because nothing else reads the object after the writer.
    EXPECT_EQ(*count, readers);
    writer_ran = true;
  });
  Submission submission = context.submit(std::move(buffer));
  EXPECT_EQ(run_ready(context), readers + 1);
  EXPECT_TRUE(writer_ran);
  EXPECT_TRUE(context.is_complete(submission));
}

// ---- Jobs ----------------------------------------------------------------------------------------------------------

TEST(Jobs, LowestKeyFirstAndNeededBeforeOthers) {
  Context context = Context::create();
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<View<Grid>> views;
  for (int i = 0; i < 3; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
  CommandBuffer buffer;
  record_logged(buffer, "a", {writing(views[0])}, log);
  record_logged(buffer, "b", {writing(views[1])}, log);
  record_logged(buffer, "c", {writing(views[2])}, log);
  Mapping<Grid> mapping = buffer.map_format(reading(views[2]));  // needs "c" only
  context.submit(std::move(buffer));
  run_job(context.next_job());
  run_job(context.next_job());
  run_job(context.next_job());
  // All three writes are ready at once. Since the mapping needs c, that one goes first in spite of
  // its higher key; a and b, which nobody waits for, follow in the order they were recorded.
  EXPECT_EQ(*log, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Jobs, DroppedJobRetiresItsNodeAndReleasesItsClosureOnce) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool called = false;
  CommandBuffer buffer;
  buffer.record("Dropped", {writing(view)}, [token, &called](CommandContext) { called = true; });
  auto log = std::make_shared<std::vector<std::string>>();
  record_logged(buffer, "after", {writing(view)}, log);
  // From here on the closure is the token's only owner, so the weak pointer tells exactly when the
  // closure is destroyed.
  token.reset();
  Submission submission = context.submit(std::move(buffer));
  JobPtr job = context.next_job();
  EXPECT_EQ(context.next_job(), nullptr);
  // Dropping the handle has to retire the node just as running it would. Otherwise the command
  // behind it would wait forever and the submission would never be complete.
  job.reset();  // never runs
  EXPECT_FALSE(called);
  EXPECT_FALSE(watch.expired());  // the closure stays in its list until the list goes
  EXPECT_EQ(run_ready(context), 1);
  EXPECT_EQ(*log, std::vector<std::string>{"after"});
  EXPECT_TRUE(context.is_complete(submission));
  EXPECT_TRUE(watch.expired());
}

TEST(Jobs, RunningClosureReleasesItsCapturesItself) {
  Context context = Context::create();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool expired_after_run = false;
  CommandBuffer buffer;
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  // The token is moved into the closure, leaving no other owner. The next command comes from the
  // same buffer, so the list still exists when it looks; the token can be gone by then only if the
  // first closure released its captures on its own after running.
  buffer.record("Holds token", {reading(view)}, [token = std::move(token)](CommandContext) {});
  // A second command keeps the list alive after the first ran.
  buffer.record("Later", {writing(view)}, [&](CommandContext) { expired_after_run = watch.expired(); });
  context.submit(std::move(buffer));
  run_ready(context);
  EXPECT_TRUE(expired_after_run);
}

TEST(Jobs, UnsubmittedBufferReleasesEveryCaptureOnceAndRunsNothing) {
  auto token = std::make_shared<int>(0);
  bool called = false;
  {
    Context context = Context::create();
    View<Grid> view = context.allocate<Grid>(1).view<Grid>();
    CommandBuffer buffer;
    buffer.record("Never", {writing(view)}, [token, &called](CommandContext) { called = true; });
    buffer.record("Never either", {}, [token, &called](CommandContext) { called = true; });
    Mapping<Grid> mapping = buffer.map_format(reading(view));
    // The three owners are the local token and the two closures. The mapping adds none, and
    // nothing has been copied again inside the buffer.
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(called);
}

TEST(Jobs, EndingAContextReleasesUnrunCommandsOnce) {
  auto token = std::make_shared<int>(0);
  bool called = false;
  {
    Context context = Context::create();
    View<Grid> view = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()}).view<Grid>();
    for (int i = 0; i < 3; ++i) {
      CommandBuffer buffer;
      buffer.record("Never runs", {writing(view)}, [token, &called](CommandContext) { called = true; });
      context.submit(std::move(buffer));
    }
    // One owner is the local token and three are the submitted closures. No job is ever taken, so
    // ending the context has to destroy them unrun, and exactly once each for the count to come
    // back to 1.
    EXPECT_EQ(token.use_count(), 4);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(called);
}

// A capture whose destructor locks the context: it must never be released while the context's lock is held.
struct RelocksOnRelease {
  Context context;
  // Marks the object that holds the capture at present. Moving from it leaves this pointer null,
  // so the shells left over when the closure is moved into the buffer submit nothing when they are
  // destroyed.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  RelocksOnRelease(Context c) : context(std::move(c)) {}
  // Declaring the move constructor removes the copy constructor. A closure with this capture can
  // only be moved, so record must not need to copy it.
  RelocksOnRelease(RelocksOnRelease&&) = default;
  ~RelocksOnRelease() {
    if (alive) context.submit(CommandBuffer());
  }
};

// Covers both ways a capture can go: with its list, after a job is dropped, and through the
// closure itself, after it has run. The destructor submits a buffer, so a release made under the
// context's lock would have to take that lock a second time.
TEST(Jobs, ReleasesHappenAfterTheLockIsGiven) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  {
    CommandBuffer buffer;
    buffer.record("Dropped", {writing(view)}, [capture = RelocksOnRelease(context)](CommandContext) {});
    context.submit(std::move(buffer));
  }
  context.next_job().reset();  // retiring the last node releases the list, and with it the capture
  CommandBuffer buffer;
  buffer.record("Runs", {writing(view)}, [capture = RelocksOnRelease(context)](CommandContext) {});
  context.submit(std::move(buffer));
  EXPECT_EQ(run_ready(context), 1);
}

TEST(Jobs, CommandContextCarriesLabelsAndReleasesEarly) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  auto log = std::make_shared<std::vector<std::string>>();
  CommandBuffer buffer("Buffer label");
  buffer.record("Command label", {writing(view)}, [&, log](CommandContext ctx) {
    EXPECT_EQ(ctx.command_label(), "Command label");
    EXPECT_EQ(ctx.buffer_label(), "Buffer label");
    EXPECT_EQ(ctx.view_count(), 1u);
    // Without this call the node would retire only after the body, next_job below would give null,
    // and the second writer could not run from inside the first one.
    ctx.release();
    // The node is retired: the next writer is ready while this body still runs.
    JobPtr next = context.next_job();
    ASSERT_NE(next, nullptr);
    run_job(std::move(next));
    log->push_back("first finished");
  });
  record_logged(buffer, "second", {writing(view)}, log);
  context.submit(std::move(buffer));
  run_ready(context);
  EXPECT_EQ(*log, (std::vector<std::string>{"second", "first finished"}));
}

// Submits `count` independent commands, each appending its index to `log` when it runs.
Submission submit_independent(const Context& context, std::vector<View<Grid>>& views, int count,
                              std::shared_ptr<std::vector<int>> log) {
  // Each command writes an object of its own, so none waits for another and all of them are ready
  // after the submission. The objects themselves are temporaries; their views stay in the caller's
  // vector.
  CommandBuffer buffer;
  for (int i = 0; i < count; ++i) {
    views.push_back(context.allocate<Grid>(1).view<Grid>());
    buffer.record("Logged", {writing(views.back())}, [log, i](CommandContext) { log->push_back(i); });
  }
  return context.submit(std::move(buffer));
}

TEST(Jobs, BatchesTakenOneAfterAnotherRunOnlyTheirOwnCommands) {
  Context context = Context::create();
  std::vector<View<Grid>> views;
  auto log = std::make_shared<std::vector<int>>();
  const Submission submission = submit_independent(context, views, 8, log);
  // A pool's worker takes the first ready command and a quarter of the seven others along.
  run_job(context.work_source()->next_job());
  EXPECT_EQ(*log, (std::vector<int>{0, 1}));
  // The next batch is made in the memory the first one left.
  run_job(context.work_source()->next_job());
  // After the first batch six commands are ready: the worker takes command 2 and a quarter of the
  // five others, rounded down to one, which is command 3. Four of the eight are then left for
  // run_ready.
  EXPECT_EQ(*log, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(run_ready(context), 4);
  EXPECT_EQ(*log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(context.is_complete(submission));
}

TEST(Jobs, BatchesHeldTogetherOnOneThreadKeepMemoryOfTheirOwn) {
  Context context = Context::create();
  std::vector<View<Grid>> views;
  auto log = std::make_shared<std::vector<int>>();
  const Submission submission = submit_independent(context, views, 8, log);
  // The memory a batch leaves for the next one is handed out once, whatever batch is still alive.
  run_job(context.work_source()->next_job());
  JobPtr first = context.work_source()->next_job();
  JobPtr second = context.work_source()->next_job();
  ASSERT_NE(first.get(), second.get());
  run_job(std::move(second));
  run_job(std::move(first));
  // With six ready, first takes commands 2 and 3. With four ready, second takes command 4 and a
  // quarter of three, which rounds down to none. Running second before first gives 4, 2, 3, and
  // commands 5 to 7 remain.
  EXPECT_EQ(*log, (std::vector<int>{0, 1, 4, 2, 3}));
  EXPECT_EQ(run_ready(context), 3);
  EXPECT_TRUE(context.is_complete(submission));
}

// The batch holds commands 0 and 1. Dropping it must retire both nodes, not only the first, or the
// submission could never complete after the other six have run.
TEST(Jobs, DroppedBatchRetiresItsNodesWithoutRunningThem) {
  Context context = Context::create();
  std::vector<View<Grid>> views;
  auto log = std::make_shared<std::vector<int>>();
  const Submission submission = submit_independent(context, views, 8, log);
  context.work_source()->next_job().reset();
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(run_ready(context), 6);
  EXPECT_EQ(*log, (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(context.is_complete(submission));
}

TEST(Jobs, CommandContextKeptPastItsBatchKeepsTheContextAlive) {
  std::optional<CommandContext> kept;
  std::weak_ptr<const internal::ContextInner> inner;
  {
    Context context = Context::create();
    // Only a weak pointer is taken, so that watching the context does not itself keep it alive.
    inner = internal::TestAccess::inner(context);
    View<Grid> view = context.allocate<Grid>(1).view<Grid>();
    CommandBuffer buffer;
    // The body moves its command context out to a variable that outlives both the batch and the
    // Context handle. The node is therefore not retired when the body returns, but only when kept
    // is reset.
    buffer.record("Keeps its context", {writing(view)}, [&kept](CommandContext ctx) { kept.emplace(std::move(ctx)); });
    context.submit(std::move(buffer));
    run_job(context.work_source()->next_job());
  }
  // Every handle and the batch are gone; the command context still holds the context, and its node.
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(inner.expired());
  EXPECT_EQ(kept->view_count(), 1u);
  kept.reset();
  EXPECT_TRUE(inner.expired());
}

TEST(ViewLists, RecycledListsComeBackFreshAndTheirNumberIsBounded) {
  using internal::ViewLists;
  // Whatever this thread kept before is put aside, and given back at the end.
  std::vector<internal::ViewEntry*> earlier;
  while (ViewLists::kept() > 0) earlier.push_back(ViewLists::take(1));
  std::vector<internal::ViewEntry*> lists;
  // Takes eight lists more than the thread may keep, so giving them all back has to pass the
  // bound. The entries are left dirty to show later whether a recycled list has been cleaned.
  for (std::size_t i = 0; i < ViewLists::max_recycled + 8; ++i) {
    internal::ViewEntry* list = ViewLists::take(2);
    list[0].value = &lists;
    list[0].slot = 7;
    list[1].is_mutable = true;
    list[1].borrow.acquire_exclusive();  // left behind by a faulty user
    lists.push_back(list);
  }
  for (internal::ViewEntry* list : lists) ViewLists::give(list, 2);
  EXPECT_EQ(ViewLists::kept(), ViewLists::max_recycled);
  // Longer lists go back to the heap.
  ViewLists::give(ViewLists::take(ViewLists::recycled_views + 1), ViewLists::recycled_views + 1);
  EXPECT_EQ(ViewLists::kept(), ViewLists::max_recycled);
  for (std::size_t i = 0; i < ViewLists::max_recycled; ++i) {
    // The lists were first taken with two entries and are now asked for at the full recycled
    // length. This relies on every recyclable list having room for recycled_views entries,
    // whatever length it was taken with.
    internal::ViewEntry* list = ViewLists::take(ViewLists::recycled_views);
    // The pointer must be one of those given back above, which shows that the list was recycled
    // and not newly allocated.
    EXPECT_NE(std::find(lists.begin(), lists.end(), list), lists.end());
    for (std::uint32_t v = 0; v < ViewLists::recycled_views; ++v) {
      EXPECT_EQ(list[v].value, nullptr);
      EXPECT_EQ(list[v].slot, 0u);
      EXPECT_FALSE(list[v].is_mutable);
      EXPECT_FALSE(list[v].borrow.borrowed());
    }
    lists.push_back(list);
  }
  EXPECT_EQ(ViewLists::kept(), 0u);
  // Some of the lists from the first loop went to the heap when the bound was reached, so those
  // pointers must not be used again. Only the last max_recycled elements, added by the loop just
  // above, are still owned here.
  for (std::size_t i = lists.size() - ViewLists::max_recycled; i < lists.size(); ++i) {
    ViewLists::give(lists[i], ViewLists::recycled_views);
  }
  for (internal::ViewEntry* list : earlier) ViewLists::give(list, 1);
}

// Labels are kept without a copy, so only static text is accepted.
static_assert(std::is_constructible_v<Label, const char (&)[6]>);
static_assert(!std::is_constructible_v<Label, const std::string&>);
static_assert(!std::is_constructible_v<Label, std::string_view>);
// A bare pointer says nothing about how long its text lives, so it is refused too, even when it
// happens to point to a literal.
static_assert(!std::is_constructible_v<Label, const char*>);

// ---- Derived formats ------------------------------------------------------------------------------------------------

// A provider whose update asks for a second access while the first one lives: both would write the derived value.
class TwoAccessProvider final : public DerivedFormatProvider {
 public:
  ErasedValue create(AnyDescriptor) const override { return ErasedValue::make<Mirror>(); }
  TypeId type_id() const override { return TypeId::of<Mirror>(); }
  void update(CommandContext context, std::span<const void* const>) const override {
    auto first = context.derived_access<Grid, Mirror>();
    auto second = context.derived_access<Grid, Mirror>();
  }
};

TEST(DerivedDeathTest, UpdateWritesItsValueUnderAnExclusiveBorrow) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<TwoAccessProvider>()});
  CommandBuffer buffer;
  buffer.record("Write", {writing(object.view<Grid>())}, [](CommandContext) {});
  context.submit(std::move(buffer));
  // run_ready first runs the write and then the update it caused. The second derived_access fails
  // with the same text as a command that borrows a view twice, so updates are held to the same
  // borrow rules.
  EXPECT_DEATH(run_ready(context), "Attempted to mutably borrow cell while other borrows already existed\\.");
}

// No job runs between the submissions, so the update made for the first write is still open when
// the next two arrive, and they add their changes to it. One update then sees the sum 1 + 2 + 3 =
// 6 and the changes in submission order.
TEST(Derived, WritesSubmittedWhileAnUpdateIsOpenFoldIntoIt) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(2, std::nullopt, {std::make_shared<MirrorProvider>()});
  View<Grid> view = object.view<Grid>();
  for (std::uint32_t i = 0; i < 3; ++i) {
    CommandBuffer buffer;
    buffer.record("Write", {writing(view, 10 + i)}, [view, i](CommandContext ctx) { ctx.view_mut(view)->cells[0] += int(i + 1); });
    context.submit(std::move(buffer));
  }
  CommandBuffer buffer;
  Mapping<Mirror> mapping = buffer.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  context.submit(std::move(buffer));
  Ref<Mirror> mirror = context.wait_mapping(mapping);
  EXPECT_EQ(mirror->updates, 1);
  EXPECT_EQ(mirror->changes, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(mirror->cells, (std::vector<int>{6, 0}));
}

// The reader must see the copy as it was after w1. The change of w2 can therefore not join the
// first update, even though that update has not started when w2 is submitted, and a second update
// is made for it.
TEST(Derived, DerivedReaderSplitsWritesIntoTwoUpdates) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  View<Grid> view = object.view<Grid>();
  View<Mirror> mirror = object.view<Mirror>();
  auto log = std::make_shared<std::vector<std::string>>();
  CommandBuffer buffer;
  buffer.record("w1", {writing(view, 1)}, [view, log](CommandContext ctx) {
    ctx.view_mut(view)->cells[0] = 1;
    log->push_back("w1");
  });
  buffer.record("reader", {ViewDescriptor<Mirror>::read(mirror)}, [mirror, log](CommandContext ctx) {
    log->push_back("reader saw " + std::to_string(ctx.view(mirror)->cells[0]));
  });
  buffer.record("w2", {writing(view, 2)}, [view, log](CommandContext ctx) {
    ctx.view_mut(view)->cells[0] = 2;
    log->push_back("w2");
  });
  context.submit(std::move(buffer));
  // Keys: w1 0, first update 1, reader 2, w2 3, second update 4.
  run_job(context.next_job());                 // w1
  JobPtr update1 = context.next_job();         // reader and w2 both wait for it
  EXPECT_EQ(context.next_job(), nullptr);
  run_job(std::move(update1));
  JobPtr reader = context.next_job();
  JobPtr w2 = context.next_job();              // w2 does not wait for the reader
  ASSERT_TRUE(reader && w2);
  run_job(std::move(w2));
  EXPECT_EQ(context.next_job(), nullptr);      // the second update waits for the reader of the old value
  run_job(std::move(reader));
  EXPECT_EQ(run_ready(context), 1);
  // w2 ran before the reader, yet the reader saw 1. It reads the derived slot, while w2 changes
  // the object's own slot; the copy moves on to 2 only with the second update, which was held back
  // until the reader had finished.
  EXPECT_EQ(*log, (std::vector<std::string>{"w1", "w2", "reader saw 1"}));

  CommandBuffer read_back;
  Mapping<Mirror> mapping = read_back.map_format(ViewDescriptor<Mirror>::read(mirror));
  context.submit(std::move(read_back));
  Ref<Mirror> result = context.wait_mapping(mapping);
  EXPECT_EQ(result->updates, 2);
  EXPECT_EQ(result->changes, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(result->cells[0], 2);
}

TEST(Derived, WriteAfterTheUpdateStartedMakesANewOneOrderedAfterIt) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(1, std::nullopt, {std::make_shared<MirrorProvider>()});
  View<Grid> view = object.view<Grid>();
  auto write = [&](std::uint32_t change) {
    CommandBuffer buffer;
    buffer.record("Write", {writing(view, change)}, [](CommandContext) {});
    context.submit(std::move(buffer));
  };
  write(1);
  run_job(context.next_job());
  JobPtr update = context.next_job();  // taken: closed
  ASSERT_NE(update, nullptr);
  // Had the update still been waiting in the table, this change would have joined it, as in the
  // folding test above. A taken job may already be running with its list of changes, so the change
  // has to go into a new update.
  write(2);
  EXPECT_EQ(context.next_job(), nullptr);  // the new write reads... waits for the running update (it reads the parent)
  run_job(std::move(update));
  EXPECT_EQ(run_ready(context), 2);  // the write, then its own update
  CommandBuffer buffer;
  Mapping<Mirror> mapping = buffer.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  context.submit(std::move(buffer));
  EXPECT_EQ(context.wait_mapping(mapping)->changes, (std::vector<std::uint32_t>{1, 2}));
}

// One write here needs two updates, one for each derived format. Each mapping depends on the
// update of its own format, and both see the value written earlier in the same buffer: 3 + 4 = 7,
// and a mirror updated once.
TEST(Derived, TwoDerivedFormatsGetOneUpdateEach) {
  Context context = Context::create();
  Object object = context.allocate<Grid>(2, std::nullopt, {std::make_shared<MirrorProvider>(), std::make_shared<SumProvider>()});
  View<Grid> view = object.view<Grid>();
  CommandBuffer buffer;
  buffer.record("Write", {writing(view)}, [view](CommandContext ctx) { ctx.view_mut(view)->cells = {3, 4}; });
  Mapping<Sum> sum = buffer.map_format(ViewDescriptor<Sum>::read(object.view<Sum>()));
  Mapping<Mirror> mirror = buffer.map_format(ViewDescriptor<Mirror>::read(object.view<Mirror>()));
  context.submit(std::move(buffer));
  EXPECT_EQ(context.wait_mapping(sum)->total, 7);
  EXPECT_EQ(context.wait_mapping(mirror)->updates, 1);
}

TEST(Derived, NoDerivedFormatsNoUpdates) {
  Context context = Context::create();
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  CommandBuffer buffer;
  buffer.record("Write", {writing(view)}, [](CommandContext) {});
  context.submit(std::move(buffer));
  // The count is exactly one: the write alone, with no empty update behind it.
  EXPECT_EQ(run_ready(context), 1);
}

// ---- Any order of ready jobs gives the serial history -----------------------------------------------------------------

// Random buffers over a few objects (some with a derived copy), with the ready jobs always run in a random order and
// held jobs run late: every command must see what running the commands one by one in submission order gives.
TEST(Ordering, RandomReadyOrderKeepsTheSerialHistory) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Context context = Context::create();
    auto provider = std::make_shared<MirrorProvider>();
    std::vector<Object> objects;
    for (int i = 0; i < 4; ++i) {
      objects.push_back(i % 2 == 0 ? context.allocate<Grid>(2, std::nullopt, {provider}) : context.allocate<Grid>(2));
    }
    // The model moves on while commands are recorded. One thread records and submits every buffer
    // in turn, so recording order is also submission order, and each command can capture the
    // version it must see before anything has run.
    std::vector<int> model(objects.size(), 0);  // versions in submission order
    auto failures = std::make_shared<int>(0);
    std::vector<JobPtr> held;
    for (int round = 0; round < 60; ++round) {
      CommandBuffer buffer;
      const int commands = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < commands; ++c) {
        const int o = static_cast<int>(rng() % objects.size());
        const int kind = static_cast<int>(rng() % 4);
        const int expected = model[o];
        // Objects with an odd index have no derived copy, so kind 0 falls through to a plain read
        // for them. Kinds 2 and 3 write, which makes about half of all commands writes.
        if (kind == 0 && o % 2 == 0) {
          View<Mirror> mirror = objects[o].view<Mirror>();
          buffer.record("Read copy", {ViewDescriptor<Mirror>::read(mirror)}, [=](CommandContext ctx) {
            if (ctx.view(mirror)->cells[0] != expected) ++*failures;
          });
        } else if (kind <= 1) {
          View<Grid> view = objects[o].view<Grid>();
          buffer.record("Read", {reading(view)}, [=](CommandContext ctx) {
            if (ctx.view(view)->cells[0] != expected) ++*failures;
          });
        } else {
          View<Grid> view = objects[o].view<Grid>();
          buffer.record("Write", {writing(view, static_cast<std::uint32_t>(o))}, [=](CommandContext ctx) {
            auto grid = ctx.view_mut(view);
            if (grid->cells[0] != expected) ++*failures;
            // Stores expected + 1 rather than adding one to what it found. A single misplaced
            // command is then counted once and does not make all later versions wrong as well.
            grid->cells[0] = grid->cells[1] = expected + 1;
          });
          ++model[o];
        }
      }
      context.submit(std::move(buffer));
      // Take what is ready, run it in a random order; sometimes hold a job back for a while.
      std::vector<JobPtr> ready;
      while (JobPtr job = context.next_job()) ready.push_back(std::move(job));
      // Jobs that are ready together do not depend on each other, so any order must give the same
      // result. Shuffling them shows up a pair that should have waited for one another but did
      // not.
      std::shuffle(ready.begin(), ready.end(), rng);
      for (JobPtr& job : ready) {
        // About one job in five is kept over to later rounds. Its node stays unretired, so later
        // commands on the same object pile up behind it while work on other objects goes on.
        if (rng() % 5 == 0) {
          held.push_back(std::move(job));
        } else {
          run_job(std::move(job));
        }
      }
      if (rng() % 3 == 0 && !held.empty()) {
        std::shuffle(held.begin(), held.end(), rng);
        run_job(std::move(held.back()));
        held.pop_back();
      }
    }
    // Everything still held has to run before the mappings below are waited on. This thread is the
    // only one that could run these jobs, so a mapping that depends on one of them would otherwise
    // never be ready.
    for (JobPtr& job : held) run_job(std::move(job));
    while (run_ready(context) > 0) {
    }
    EXPECT_EQ(*failures, 0) << "seed " << seed;
    for (std::size_t o = 0; o < objects.size(); ++o) {
      CommandBuffer buffer;
      Mapping<Grid> mapping = buffer.map_format(reading(objects[o].view<Grid>()));
      context.submit(std::move(buffer));
      // The commands compare only what they see on arrival, so a last write that was lost would go
      // unnoticed by them. Reading each object back against the final model covers that.
      EXPECT_EQ(context.wait_mapping(mapping)->cells[0], model[o]) << "seed " << seed;
    }
  }
}

// ---- Work listeners -------------------------------------------------------------------------------------------------

struct CountingListener final : WorkListener {
  // Only counts the calls. The test compares the count before and after a step, so it asks whether
  // the listener was told at all and not how many times.
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

TEST(Listeners, ToldWheneverNodesBecomeReady) {
  Context context = Context::create();
  auto listener = std::make_shared<CountingListener>();
  context.work_listeners().add(listener);
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  auto submit_write = [&] {
    CommandBuffer buffer;
    buffer.record("Write", {writing(view)}, [](CommandContext) {});
    context.submit(std::move(buffer));
  };
  // The steps share one context and must run in this order. The first write is ready; the second
  // waits for it; running the first readies the second; running the second readies nothing; the
  // search then finds an empty table. The last submission leaves one job, which is run after the
  // loop.
  const struct {
    const char* step;
    std::function<void()> action;
    bool told;
  } steps[] = {
      {"submission with a ready node", submit_write, true},
      {"submission whose node waits", submit_write, false},
      {"completion that readies a node", [&] { run_job(context.next_job()); }, true},
      {"completion that readies nothing", [&] { run_job(context.next_job()); }, false},
      {"fruitless search on an empty table", [&] { EXPECT_EQ(context.next_job(), nullptr); }, false},
      // Once the table was found empty, the next submission must still be announced: a single sleeping worker
      // would otherwise never run it.
      {"submission after the idle gap", submit_write, true},
  };
  for (const auto& step : steps) {
    const int before = listener->wakes.load();
    step.action();
    EXPECT_EQ(listener->wakes.load() > before, step.told) << step.step;
  }
  EXPECT_EQ(run_ready(context), 1);
}

// ---- Worker threads --------------------------------------------------------------------------------------------------

TEST(Workers, OneWorkerRunsSubmissionsAfterAnIdleGap) {
  Context context = Context::create();
  WorkerPool pool;
  // The pool is declared after the context and so is destroyed before it.
  pool.add_context(context);
  pool.start(1);
  View<Grid> view = context.allocate<Grid>(1).view<Grid>();
  // The first round may meet a worker that has only just started. The later ones find it after a
  // pause without work, so a wake-up that got lost would show as a timeout rather than be hidden
  // by a worker still searching.
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    CommandBuffer buffer;
    buffer.record("Signal", {writing(view)}, [&done](CommandContext) { done.set_value(); });
    context.submit(std::move(buffer));
    // No thread of this test runs jobs: only the worker can.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the worker find nothing and sleep
  }
}

}  // namespace
}  // namespace kestrine
