#pragma once
// Kestrine, the data and command graph.
//
// A Context owns objects of typed formats and a command graph. Commands are closures recorded into a CommandBuffer
// together with the views they read and write; Context::submit turns them into graph nodes that run, on the worker
// pool or on a thread waiting for a mapping, once every earlier conflicting command has finished (readers of a slot
// run in parallel; a writer waits for earlier readers and writers). Results are read back through mappings.
//
//   struct Grid {                                    // a format
//     static constexpr std::string_view type_name = "game::lab::Grid";
//     using Descriptor = std::uint32_t;               // what allocation is given
//     using Change = std::uint32_t;                   // what a write declares it may change
//     static Grid create(const Descriptor& n) { return Grid{std::vector<int>(n)}; }
//     std::vector<int> cells;
//   };
//
//   kestrine::Context context = kestrine::Context::create();
//   kestrine::WorkerPool pool;                        // normally one per process, made at start-up
//   pool.add_context(context);
//   pool.start(kestrine::WorkerPool::worker_count());
//
//   kestrine::Object grid = context.allocate<Grid>(64, "Grid");
//   kestrine::View<Grid> view = grid.view<Grid>();
//
//   kestrine::CommandBuffer buffer("Fill grid command buffer");
//   auto write = kestrine::ViewDescriptor<Grid>::write(view, 64);
//   buffer.record("Fill grid", {write}, [view](kestrine::CommandContext ctx) {
//     auto cells = ctx.view_mut(view);                // exclusive borrow of the declared write view
//     std::fill(cells->cells.begin(), cells->cells.end(), 7);
//   });                                               // the context goes with the closure: the node retires
//   kestrine::Mapping<Grid> mapping = buffer.map_format(kestrine::ViewDescriptor<Grid>::read(view));
//   kestrine::Submission submission = context.submit(std::move(buffer));
//   {
//     kestrine::Ref<Grid> result = context.wait_mapping(mapping);  // runs needed work itself if workers are busy
//     use(result->cells);
//   }                                                 // end the borrow before dropping the mapping
//   context.is_complete(submission);                  // polls without waiting
//
// Derived formats: a DerivedFormatProvider (or TypedDerivedFormatProvider<Parent, Derived>) passed to
// Context::allocate keeps a second representation in step: every write of the parent folds its change record into
// one pending update per derived format, which runs after those writes and before any later command that views the
// derived format (object.view<Derived>()).

#include "kestrine/context.h"      // IWYU pragma: export
#include "kestrine/format.h"       // IWYU pragma: export
#include "kestrine/work.h"         // IWYU pragma: export
#include "kestrine/worker_pool.h"  // IWYU pragma: export
