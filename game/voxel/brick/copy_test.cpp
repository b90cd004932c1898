/*
 * Checks the copy command through a real context with two workers: the content and independence of
 * the copy, its capacity, the change it declares and the stops on bad extents. The fixture's
 * helpers only submit work; reading a tree back submits a mapping and waits for it, which is what
 * orders the test thread after the edits and copies before it. Derived data that logs change boxes
 * makes the declared change visible to a test.
 */
#include "game/voxel/brick/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kestrine/kestrine.h"

namespace voxel::brick {
namespace {

using kestrine::CommandBuffer;
using kestrine::CommandContext;
using kestrine::ViewDescriptor;

// Fills a tree with a few bricks and leaves a free node behind.
void scribble(BrickTree& tree, std::uint32_t seed) {
  // Both splits assume cells that are not split yet, so this is meant for a newly allocated tree.
  // Seed 5 takes root cell 5, then cell 35.
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, seed % 64);
  const BrickCursor l0 = tree.split_cell(l1, (seed * 7) % 64);
  for (unsigned i = 0; i < 5; ++i) {
    BrickVoxels v{};
    for (unsigned k = 0; k < 64; ++k) v[k] = (k + i + seed) % 4 == 0 ? 0x8000'0000u | k : seed + i;
    tree.set_brick(l0, i, v);
  }
  // Brick 2 was filled by the loop above; writing it empty releases its node, which gives the copy
  // test a free list that is not trivial.
  tree.set_brick(l0, 2, BrickVoxels{});
}

// Collects the change records a tree's writes declare.
struct Changes {
  static constexpr std::string_view type_name = "voxel::brick::testing::Changes";
  std::vector<world::IAxisAlignedBoundingBox> boxes;
};
// The derived value starts without boxes and each refresh appends to it, so it ends up as a log of
// the changes declared to it.
struct Provider final : kestrine::TypedDerivedFormatProvider<BrickTree, Changes> {
  Changes make(const BrickTree::Descriptor&) const override { return {}; }
  void refresh(const BrickTree&, Changes& derived,
               kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const override {
    for (const auto& box : changes) derived.boxes.push_back(box);
  }
};

class CopyBrickTree : public testing::Test {
 protected:
  void SetUp() override {
    pool_.add_context(context_);
    pool_.start(2);
  }

  // Seed 0 leaves the tree as allocated. Otherwise the scribbling is only submitted here, and may
  // still be pending on return.
  kestrine::Object tree(std::uint32_t seed) {
    kestrine::Object object = context_.allocate<BrickTree>(REGION_EXTENTS);
    if (seed != 0) edit(object, [seed](BrickTree& t) { scribble(t, seed); });
    return object;
  }

  // The edit is copied into the job and runs later on a worker, so whatever it captures by
  // reference must live until a read of the object has returned.
  template <class Edit>
  void edit(const kestrine::Object& object, Edit edit) {
    CommandBuffer buffer("Edit command buffer");
    const auto view = object.view<BrickTree>();
    buffer.record("Edit", {ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}))},
                  [view, edit](CommandContext context) { edit(*context.view_mut(view)); });
    (void)context_.submit(std::move(buffer));
  }

  // The tree as the next reader sees it.
  BrickTree read(const kestrine::Object& object) {
    CommandBuffer buffer("Read command buffer");
    kestrine::Mapping<BrickTree> mapping = buffer.map_format(ViewDescriptor<BrickTree>::read(object.view<BrickTree>()));
    (void)context_.submit(std::move(buffer));
    // Returns a copy of the tree, so the caller can keep it after the mapping is gone and compare
    // it with later states.
    return *context_.wait_mapping(mapping);
  }

  // Declared before the pool, so it is destroyed after it: members go in reverse order.
  kestrine::Context context_ = kestrine::Context::create();
  kestrine::WorkerPool pool_;
};

TEST_F(CopyBrickTree, GivesAByteEqualIndependentTree) {
  const kestrine::Object source = tree(5);
  const kestrine::Object destination = tree(9);
  // Without a difference beforehand, a copy that did nothing would pass the checks below.
  ASSERT_NE(read(source), read(destination));

  CommandBuffer buffer("Copy command buffer");
  copy_brick_tree(buffer, source.view<BrickTree>(), destination.view<BrickTree>());
  ASSERT_EQ(buffer.size(), 1u);
  const kestrine::Submission submission = context_.submit(std::move(buffer));
  // Nothing on this thread runs jobs: the workers do the copy.
  while (!context_.is_complete(submission)) std::this_thread::yield();

  const BrickTree copy = read(destination);
  const BrickTree original = read(source);
  // Asserted first because the comparison below reads original.node_count() nodes from both
  // arrays.
  ASSERT_EQ(copy.node_count(), original.node_count());
  EXPECT_EQ(std::memcmp(copy.nodes().data(), original.nodes().data(), original.node_count() * sizeof(BrickNode)), 0);
  EXPECT_EQ(copy.free_head(), original.free_head());
  EXPECT_NE(copy.free_head(), NO_NODE);

  // Later edits of either leave the other alone.
  edit(destination, [](BrickTree& t) { t.node(0).entries[63] = 1234; });
  // The two edits touch different entries, 63 and 62, so nodes shared between the trees would show
  // up in either check.
  edit(source, [](BrickTree& t) { t.node(0).entries[62] = 4321; });
  EXPECT_EQ(read(source).node(0).entries[63], original.node(0).entries[63]);
  EXPECT_EQ(read(destination).node(0).entries[62], original.node(0).entries[62]);
}

TEST_F(CopyBrickTree, LeavesTheCopyWithoutSpareCapacity) {
  const kestrine::Object source = tree(3);
  const kestrine::Object destination = tree(0);
  CommandBuffer buffer("Copy command buffer");
  copy_brick_tree(buffer, source.view<BrickTree>(), destination.view<BrickTree>());
  (void)context_.submit(std::move(buffer));
  std::size_t count = 0, capacity = 0, grown = 0;
  // The capacity is taken before push_node, as the push itself forces growth when the array is
  // exactly full. The locals are written on a worker; the read that follows waits for this edit
  // before they are checked.
  edit(destination, [&](BrickTree& t) {
    count = t.node_count();
    capacity = t.capacity();
    t.push_node({});
    grown = t.capacity();
  });
  (void)read(destination);
  EXPECT_EQ(capacity, count);
  EXPECT_GE(grown, 2 * count);
}

TEST_F(CopyBrickTree, DeclaresTheWholeTreeAsChanged) {
  // A derived format of the destination learns of the copy through the change record.
  const kestrine::Object source = tree(0);
  // The provider is attached at allocation, so the object can offer a Changes view next to its
  // tree.
  const kestrine::Object destination =
      context_.allocate<BrickTree>(REGION_EXTENTS, std::nullopt, {std::make_shared<const Provider>()});
  CommandBuffer buffer("Copy command buffer");
  // Both trees are still as allocated, so the box expected below comes from what the command
  // declares, not from a difference in content.
  copy_brick_tree(buffer, source.view<BrickTree>(), destination.view<BrickTree>());
  kestrine::Mapping<Changes> mapping =
      buffer.map_format(ViewDescriptor<Changes>::read(destination.view<Changes>()));
  (void)context_.submit(std::move(buffer));
  const Changes changes = *context_.wait_mapping(mapping);
  ASSERT_EQ(changes.boxes.size(), 1u);
  EXPECT_EQ(changes.boxes[0], world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}));
}

TEST(CopyBrickTreeDeathTest, DifferentExtentsStopAtRecording) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object a = context.allocate<BrickTree>(REGION_EXTENTS);
  const kestrine::Object b = context.allocate<BrickTree>(glm::uvec3(256, 256, 128));
  CommandBuffer buffer("Copy command buffer");
  EXPECT_DEATH(copy_brick_tree(buffer, a.view<BrickTree>(), b.view<BrickTree>()),
               "Source and destination descriptors must match\\.");
  // The two huge trees have equal extents, so they pass the descriptor check and reach the box.
  // There 0x80000000 becomes -2147483648, which is below the minimum corner's 0.
  const kestrine::Object huge = context.allocate<BrickTree>(glm::uvec3(0x8000'0000u, 1, 1));
  const kestrine::Object huge2 = context.allocate<BrickTree>(glm::uvec3(0x8000'0000u, 1, 1));
  EXPECT_DEATH(copy_brick_tree(buffer, huge.view<BrickTree>(), huge2.view<BrickTree>()),
               "The maximum box corner must be bigger than the minimum\\. \\(IVec3\\(0, 0, 0\\) "
               "IVec3\\(-2147483648, 1, 1\\)\\)");
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace voxel::brick
