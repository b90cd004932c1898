#pragma once
// The "Downscale brick readers" command: rebuilds, in place, the root cells of a destination region tree from up to
// eight finer source trees read through their own views. Cells whose source has no reader keep what they hold (in
// the region loader's use, what the decompression just before put there).

#include <array>
#include <optional>

#include "game/voxel/downscale/downscale.h"
#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace voxel::downscale {

using TreeView = kestrine::View<brick::BrickTree>;
using Readers = std::array<std::optional<TreeView>, 8>;

// What the command owns: the destination (written), the readers by source index (read) and, per source index,
// whether a reader was supplied with its view declared.
struct DownscaleCommand {
  TreeView destination;
  Readers readers;
  std::array<bool, 8> descriptors{};
};

// The object's BrickTree view: its own format or its derived one; an object with neither stops the program.
TreeView brick_tree_format_of(const kestrine::Object& object);

// Records the command with a read view for each given reader (in source order) and a write view of the whole
// destination.
void record_downscale(kestrine::CommandBuffer& buffer, Readers readers, const TreeView& destination);

// Records a command exactly as given: views for the readers present, whatever the descriptor flags say.
void record_downscale_command(kestrine::CommandBuffer& buffer, DownscaleCommand command);

// The command's body.
void downscale_root(DownscaleCommand command, kestrine::CommandContext context);

}  // namespace voxel::downscale
