#pragma once
// For tests only: reaches the internals behind Kestrine's public handles.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrine/context.h"
#include "kestrine/internal/mapping_state.h"

namespace kestrine::internal {

struct ContextInner;
}  // namespace kestrine::internal

namespace kestrine {
class WorkerPool;
}  // namespace kestrine

namespace kestrine::internal {

struct TestAccess {
  // The context's state, to watch it end: a weak reference, so that the test does not keep it alive.
  static std::weak_ptr<const ContextInner> inner(const Context& context) { return context.inner_; }
  // Threads asleep in Context::wait_mapping.
  static std::uint32_t sleeping_waiters(const Context& context);
  // Nodes the hold-then-wait check has walked through so far.
  static std::uint64_t hold_check_visits(const Context& context);
  // Whether the pool's workers hold back rousing colleagues for the context's work taken while more is ready (its
  // work proved short lately).
  static bool holds_rouses(const WorkerPool& pool, const Context& context);
  // How long a sleeper sleeps before it looks whether a colleague's hold outlasted a whole period.
  static void set_held_rouse_backstop(WorkerPool& pool, std::chrono::nanoseconds period);
  // How long a command must take on average for the pool to count work as long (slow builds run short commands
  // slowly).
  static void set_long_part(WorkerPool& pool, std::chrono::nanoseconds length);
  // The pool's workers asleep for want of work.
  static std::uint32_t sleeping_workers(const WorkerPool& pool);
  // This thread's spare arena blocks: the atomic operations it made on homes and the blocks its arenas grew into
  // from its home, counted since it started; the bytes its home keeps and those returned to it.
  struct SpareBlocks {
    std::uint64_t shared_operations;
    std::uint64_t reused;
    std::size_t kept;
    std::size_t returned;
  };
  static SpareBlocks spare_blocks();
  // Memory, for tests that forbid writes: what growing an arena on this thread may write of its home (the part only
  // its thread touches, and the blocks it keeps), and the parts of every home that other threads touch.
  struct Range {
    const void* begin;
    std::size_t bytes;
  };
  static std::vector<Range> own_spare_ranges();
  static std::vector<Range> shared_home_ranges();
  // Homes of spare blocks there are, and the bytes those no thread holds keep (no thread may claim one meanwhile).
  static std::size_t block_homes();
  static std::size_t unheld_home_bytes();
  template <class F>
  static const MappingState& state(const Mapping<F>& mapping) {
    return *mapping.state_.get();
  }
};

}  // namespace kestrine::internal
