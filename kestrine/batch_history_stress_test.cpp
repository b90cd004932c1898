// Workers taking commands in batches while every way a command can end is in play: many independent commands at
// once (so workers take batches and put retirements off), chains on objects that both submitters write, commands
// that let their context go before their body ends, commands that wait for a mapping from inside and threads that
// wait for mappings from outside. Afterwards every access must have seen what the serial history in submission order
// gives it: a write sees the version left by the last earlier write of its object and adds one; a mapping sees that
// version.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using testing::Grid;

constexpr int shared_count = 3;
constexpr int private_count = 24;  // each submitter's, written by independent commands
constexpr int submitters = 2;
constexpr int per_submitter = private_count + 1;  // and a chain read back from inside
constexpr int rounds = 1000;

struct Access {
  int object;
  bool write;
  int seen = -1;
};

struct Record {
  std::uint64_t seq = 0;
  std::vector<Access> accesses;
};

struct Shared {
  Context context = Context::create();
  // The shared objects first, then each submitter's own, the chain last.
  std::vector<View<Grid>> views;
  std::mutex order;  // seq numbers are drawn in the order buffers are submitted
  std::uint64_t next_seq = 0;
  std::mutex records_mutex;
  std::vector<std::shared_ptr<Record>> records;
};

// Writes the view's object: records the version seen and moves it on. With `early`, the context goes before the
// body ends, and the body goes on a little without it.
void record_write(CommandBuffer& buffer, View<Grid> view, const std::shared_ptr<Record>& record, bool early) {
  buffer.record("Write", {ViewDescriptor<Grid>::write(view, 0)}, [view, record, early](CommandContext ctx) {
    {
      auto grid = ctx.view_mut(view);
      record->accesses[0].seen = grid->cells[0];
      grid->cells[0] += 1;
    }
    if (early) {
      { CommandContext gone = std::move(ctx); }
      std::this_thread::yield();
    }
  });
}

void submitter(Shared& shared, int index, testing::Watchdog& watchdog) {
  std::mt19937 rng(977u + static_cast<unsigned>(index));
  const int own_first = shared_count + index * per_submitter;
  const int own_chain = own_first + private_count;
  for (int round = 0; round < rounds; ++round) {
    CommandBuffer buffer("Batch stress buffer");
    std::vector<std::shared_ptr<Record>> recorded;
    auto add = [&](int object, bool write) {
      auto record = std::make_shared<Record>();
      record->accesses.push_back(Access{object, write});
      recorded.push_back(record);
      return record;
    };
    // Independent commands: plenty ready at once.
    const int independent = 8 + static_cast<int>(rng() % 17);
    for (int i = 0; i < independent; ++i) {
      const int object = own_first + static_cast<int>(rng() % private_count);
      record_write(buffer, shared.views[object], add(object, true), rng() % 4 == 0);
    }
    // A chain on a shared object, so the two submitters' commands interleave.
    const int chained = static_cast<int>(rng() % shared_count);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
      record_write(buffer, shared.views[chained], add(chained, true), rng() % 3 == 0);
    }
    // A chain on this submitter's own object, read back from inside a later command of the same buffer. Only this
    // submitter's earlier rounds come before it (and are over), so the read back never waits for another reader to
    // let its mapping go.
    std::optional<Mapping<Grid>> reader_done;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
      record_write(buffer, shared.views[own_chain], add(own_chain, true), rng() % 3 == 0);
    }
    if (rng() % 2 == 0) {
      auto mapping = std::make_shared<std::optional<Mapping<Grid>>>(
          buffer.map_format(ViewDescriptor<Grid>::read(shared.views[own_chain])));
      // The mapping's place in the history is right before the reader, which writes an object of its own.
      const int own = own_first + static_cast<int>(rng() % private_count);
      auto record = add(own_chain, false);
      record->accesses.push_back(Access{own, true});
      const View<Grid> own_view = shared.views[own];
      buffer.record("Read back inside", {ViewDescriptor<Grid>::write(own_view, 0)},
                    [&shared, mapping, record, own_view](CommandContext ctx) {
                      record->accesses[0].seen = shared.context.wait_mapping(**mapping)->cells[0];
                      // Held no longer than needed: later writers of the object wait for it.
                      mapping->reset();
                      auto grid = ctx.view_mut(own_view);
                      record->accesses[1].seen = grid->cells[0];
                      grid->cells[0] += 1;
                    });
      // Over before the next round.
      reader_done = buffer.map_format(ViewDescriptor<Grid>::read(own_view));
      add(own, false);
    }
    // Read back from outside once submitted.
    const int outside = static_cast<int>(rng() % shared_count);
    std::shared_ptr<Record> outside_record = add(outside, false);
    std::optional<Mapping<Grid>> outside_mapping =
        buffer.map_format(ViewDescriptor<Grid>::read(shared.views[outside]));
    {
      std::lock_guard lock(shared.order);
      for (auto& record : recorded) record->seq = shared.next_seq++;
      shared.context.submit(std::move(buffer));
    }
    if (reader_done) {
      // Recorded before the outside read back (the record before it).
      recorded[recorded.size() - 2]->accesses[0].seen = shared.context.wait_mapping(*reader_done)->cells[0];
      reader_done.reset();
    }
    outside_record->accesses[0].seen = shared.context.wait_mapping(*outside_mapping)->cells[0];
    outside_mapping.reset();
    {
      std::lock_guard lock(shared.records_mutex);
      shared.records.insert(shared.records.end(), recorded.begin(), recorded.end());
    }
    watchdog.restart();
  }
}

TEST(KestrineStress, BatchedHistoryWithEarlyReleasesAndReadBacks) {
  // Restarted at every round's end: the whole run takes as long as the machine is busy.
  testing::Watchdog watchdog("A round of BatchedHistoryWithEarlyReleasesAndReadBacks", std::chrono::seconds(120));
  Shared shared;
  std::vector<Object> objects;
  for (int i = 0; i < shared_count + submitters * per_submitter; ++i) {
    objects.push_back(shared.context.allocate<Grid>(1, "Object"));
    shared.views.push_back(objects.back().view<Grid>());
  }
  {
    WorkerPool pool;
    pool.add_context(shared.context);
    pool.start(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) threads.emplace_back(submitter, std::ref(shared), t, std::ref(watchdog));
    for (auto& thread : threads) thread.join();
    // Everything has run once every object reads back.
    CommandBuffer buffer;
    std::vector<Mapping<Grid>> finals;
    for (const View<Grid>& view : shared.views) finals.push_back(buffer.map_format(ViewDescriptor<Grid>::read(view)));
    shared.context.submit(std::move(buffer));
    for (auto& mapping : finals) shared.context.wait_mapping(mapping);
  }

  std::sort(shared.records.begin(), shared.records.end(),
            [](const auto& a, const auto& b) { return a->seq < b->seq; });
  std::vector<int> version(shared.views.size(), 0);
  for (const auto& record : shared.records) {
    for (const Access& access : record->accesses) {
      ASSERT_EQ(access.seen, version[access.object]) << "command " << record->seq << " object " << access.object;
      if (access.write) ++version[access.object];
    }
  }
  EXPECT_GT(shared.records.size(), static_cast<std::size_t>(submitters * rounds * 10));
}

}  // namespace
}  // namespace kestrine
