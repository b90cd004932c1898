/*
 * Records a GPU-style command that rebuilds the root cells of a destination tree from up to eight
 * source trees, and holds the body that runs it. Recording turns the present readers and the
 * destination into one packed list of view descriptors, then picks a record call whose list length
 * is a compile-time constant. The command itself moves into the recorded closure, which later
 * borrows the same views from the context and hands plain pointers to the tree code.
 */
#include "game/voxel/downscale/command.h"

#include <utility>

#include "base/fatal.h"
#include "game/world/bounding_box.h"

namespace voxel::downscale {
namespace {

// The view list has one to nine entries; the buffer takes it as a list whose length is fixed at compile time.
template <class Fn, std::size_t... I>
void record_views(kestrine::CommandBuffer& buffer, kestrine::ViewDescriptorBase* const* views, Fn& body,
                  std::index_sequence<I...>) {
  buffer.record("Downscale brick readers", {kestrine::DescriptorArg(*views[I])...}, std::move(body));
}

template <class Fn>
void record_with(kestrine::CommandBuffer& buffer, kestrine::ViewDescriptorBase* const* views, std::size_t count,
                 Fn body) {
  // Exactly one case runs, so the body is moved from once. The count is at least one, because the
  // destination is always declared, and at most eight readers plus that.
  switch (count) {
    case 1: return record_views(buffer, views, body, std::make_index_sequence<1>());
    case 2: return record_views(buffer, views, body, std::make_index_sequence<2>());
    case 3: return record_views(buffer, views, body, std::make_index_sequence<3>());
    case 4: return record_views(buffer, views, body, std::make_index_sequence<4>());
    case 5: return record_views(buffer, views, body, std::make_index_sequence<5>());
    case 6: return record_views(buffer, views, body, std::make_index_sequence<6>());
    case 7: return record_views(buffer, views, body, std::make_index_sequence<7>());
    case 8: return record_views(buffer, views, body, std::make_index_sequence<8>());
    case 9: return record_views(buffer, views, body, std::make_index_sequence<9>());
    default: base::fatal("A downscale declares one to nine views.");
  }
}

// Holds a descriptor made by a factory: descriptors neither copy nor move, so they are built in place.
struct DescriptorSlot {
  // The factory's result initialises the member directly, with no copy or move, so emplace can
  // build a descriptor inside the optional.
  template <class Make>
  explicit DescriptorSlot(Make make) : descriptor(make()) {}
  kestrine::ViewDescriptor<brick::BrickTree> descriptor;
};

}  // namespace

TreeView brick_tree_format_of(const kestrine::Object& object) { return object.view<brick::BrickTree>(); }

void record_downscale(kestrine::CommandBuffer& buffer, Readers readers, const TreeView& destination) {
  DownscaleCommand command{destination, std::move(readers), {}};
  for (std::size_t i = 0; i < 8; ++i) command.descriptors[i] = command.readers[i].has_value();
  record_downscale_command(buffer, std::move(command));
}

void record_downscale_command(kestrine::CommandBuffer& buffer, DownscaleCommand command) {
  const world::IAxisAlignedBoundingBox whole(glm::ivec3(0), glm::ivec3(command.destination.object().descriptor<brick::BrickTree::Descriptor>()));
  std::array<std::optional<DescriptorSlot>, 9> descriptors;
  std::array<kestrine::ViewDescriptorBase*, 9> views{};
  std::size_t count = 0;
  // Absent readers leave no gap: with readers 0 and 3 present, views 0 and 1 are reads, view 2 is
  // the write and count ends at 3.
  for (const std::optional<TreeView>& reader : command.readers) {
    if (!reader) continue;
    views[count] = &descriptors[count]
                        .emplace([&] { return kestrine::ViewDescriptor<brick::BrickTree>::read(*reader); })
                        .descriptor;
    ++count;
  }
  views[count] = &descriptors[count]
                      .emplace([&] { return kestrine::ViewDescriptor<brick::BrickTree>::write(command.destination, whole); })
                      .descriptor;
  ++count;
  record_with(buffer, views.data(), count, [command = std::move(command)](kestrine::CommandContext context) mutable {
    downscale_root(std::move(command), std::move(context));
  });
}

void downscale_root(DownscaleCommand command, kestrine::CommandContext context) {
  {
    std::array<std::optional<kestrine::Ref<brick::BrickTree>>, 8> readers;
    for (std::size_t i = 0; i < 8; ++i) readers[i] = context.view(command.readers[i]);
    // Flags set by record_downscale match its readers; a command recorded directly with a reader
    // but a false flag stops here, when the body runs.
    for (std::size_t i = 0; i < 8; ++i) {
      if (readers[i] && !command.descriptors[i]) base::fatal("Descriptor not supplied with reader.");
    }
    const kestrine::RefMut<brick::BrickTree> destination = context.view_mut(command.destination);
    std::array<const brick::BrickTree*, 8> sources{};
    // The index stays the source index here, unlike the packed view list, and a null marks a
    // source without a reader.
    for (std::size_t i = 0; i < 8; ++i) sources[i] = readers[i] ? &readers[i]->get() : nullptr;
    downscale_root(*destination, sources);
  }
  // The block above has ended, so every borrowed reference is gone before the context is released.
  context.release();
}

}  // namespace voxel::downscale
