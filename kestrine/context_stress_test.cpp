// Several threads submit random read and write commands (and read-backs) over a few shared objects while a worker
// pool and the waiting threads run them. Afterwards every command must have seen exactly what the serial history in
// submission order gives it: a write sees the version left by the last earlier write of its object and adds one; a
// read, a mapping or a derived copy sees that version.

#include <gtest/gtest.h>

#include <algorithm>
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
using testing::Mirror;
using testing::MirrorProvider;

constexpr int object_count = 6;
constexpr int cells = 8;

struct Access {
  int object;
  enum Kind { read, write, map_parent, map_mirror } kind;
  int seen = -1;
};

struct Record {
  std::uint64_t seq = 0;
  std::vector<Access> accesses;
};

// Every cell holds the object's version; a command that finds them unequal saw a write in progress.
int version_of(const Grid& grid) {
  for (int c : grid.cells) {
    if (c != grid.cells[0]) return -2;
  }
  return grid.cells[0];
}
int version_of(const Mirror& mirror) {
  for (int c : mirror.cells) {
    if (c != mirror.cells[0]) return -2;
  }
  return mirror.cells.empty() ? -3 : mirror.cells[0];
}

struct Shared {
  Context context = Context::create();
  std::vector<Object> objects;
  std::mutex order;  // makes submission order observable: seq numbers are drawn in the order buffers are submitted
  std::uint64_t next_seq = 0;
  std::mutex records_mutex;
  std::vector<std::shared_ptr<Record>> records;
};

void submitter(Shared& shared, unsigned seed, int rounds, testing::Watchdog& watchdog) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    CommandBuffer buffer("Stress buffer");
    std::vector<std::shared_ptr<Record>> recorded;
    // Read-backs in recording order. A later one may wait behind a write that waits for an earlier one, so each is
    // dropped before the next is waited on: holding it would block that write forever.
    struct ReadBack {
      std::shared_ptr<Record> record;
      std::optional<Mapping<Grid>> grid;
      std::optional<Mapping<Mirror>> mirror;
    };
    std::vector<ReadBack> read_backs;
    const int commands = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < commands; ++c) {
      auto record = std::make_shared<Record>();
      const int kind = static_cast<int>(rng() % 10);
      const int object = static_cast<int>(rng() % object_count);
      if (kind == 0) {
        record->accesses.push_back(Access{object, Access::map_parent});
        read_backs.push_back(
            {record, buffer.map_format(ViewDescriptor<Grid>::read(shared.objects[object].view<Grid>())), std::nullopt});
      } else if (kind == 1 && object % 2 == 0) {
        record->accesses.push_back(Access{object, Access::map_mirror});
        read_backs.push_back(
            {record, std::nullopt, buffer.map_format(ViewDescriptor<Mirror>::read(shared.objects[object].view<Mirror>()))});
      } else {
        // One to three distinct objects, each read or written.
        std::vector<int> chosen;
        const int n = 1 + static_cast<int>(rng() % 3);
        while (static_cast<int>(chosen.size()) < n) {
          const int o = static_cast<int>(rng() % object_count);
          if (std::find(chosen.begin(), chosen.end(), o) == chosen.end()) chosen.push_back(o);
        }
        std::vector<ViewDescriptor<Grid>> descriptors;
        std::vector<View<Grid>> views;
        for (int o : chosen) {
          const bool write = rng() % 2 == 0;
          View<Grid> view = shared.objects[o].view<Grid>();
          views.push_back(view);
          record->accesses.push_back(Access{o, write ? Access::write : Access::read});
          descriptors.push_back(write ? ViewDescriptor<Grid>::write(view, static_cast<std::uint32_t>(o))
                                      : ViewDescriptor<Grid>::read(view));
        }
        auto body = [record, views](CommandContext ctx) {
          for (std::size_t i = 0; i < views.size(); ++i) {
            Access& access = record->accesses[i];
            if (access.kind == Access::write) {
              auto grid = ctx.view_mut(views[i]);
              access.seen = version_of(*grid);
              for (int& cell : grid->cells) cell += 1;
            } else {
              access.seen = version_of(*ctx.view(views[i]));
            }
          }
        };
        std::vector<DescriptorArg> args(descriptors.begin(), descriptors.end());
        buffer.record("Stress command", args, body);
      }
      recorded.push_back(record);
    }
    // A short-lived object, released while commands run, exercises slot reclamation.
    if (rng() % 4 == 0) {
      Object temporary = shared.context.allocate<Grid>(cells, "Temporary", {std::make_shared<MirrorProvider>()});
      View<Grid> view = temporary.view<Grid>();
      buffer.record("Temporary write", {ViewDescriptor<Grid>::write(view, 0)},
                    [view](CommandContext ctx) { ctx.view_mut(view)->cells[0] = 1; });
    }
    {
      std::lock_guard lock(shared.order);
      for (auto& record : recorded) record->seq = shared.next_seq++;
      shared.context.submit(std::move(buffer));
    }
    for (ReadBack& read_back : read_backs) {
      int& seen = read_back.record->accesses[0].seen;
      if (read_back.grid) {
        seen = version_of(*shared.context.wait_mapping(*read_back.grid));
        read_back.grid.reset();
      } else {
        seen = version_of(*shared.context.wait_mapping(*read_back.mirror));
        read_back.mirror.reset();
      }
    }
    {
      std::lock_guard lock(shared.records_mutex);
      shared.records.insert(shared.records.end(), recorded.begin(), recorded.end());
    }
    watchdog.restart();
  }
}

void run_stress(std::size_t workers, int threads, int rounds) {
  // Restarted at every round's end: the whole run takes as long as the machine is busy.
  testing::Watchdog watchdog("A round of the stress run", std::chrono::seconds(120));
  Shared shared;
  auto provider = std::make_shared<MirrorProvider>();
  for (int i = 0; i < object_count; ++i) {
    // Even objects carry a derived copy.
    if (i % 2 == 0) {
      shared.objects.push_back(shared.context.allocate<Grid>(cells, "Object", {provider}));
    } else {
      shared.objects.push_back(shared.context.allocate<Grid>(cells, "Object"));
    }
  }
  {
    WorkerPool pool;
    pool.add_context(shared.context);
    pool.start(workers);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
      submitters.emplace_back(submitter, std::ref(shared), 1234u + static_cast<unsigned>(t), rounds, std::ref(watchdog));
    }
    for (auto& thread : submitters) thread.join();
    // Read every object back (this thread helps), so all work has run before the pool stops.
    CommandBuffer buffer;
    std::vector<Mapping<Grid>> finals;
    for (auto& object : shared.objects) finals.push_back(buffer.map_format(ViewDescriptor<Grid>::read(object.view<Grid>())));
    shared.context.submit(std::move(buffer));
    for (auto& mapping : finals) EXPECT_GE(version_of(*shared.context.wait_mapping(mapping)), 0);
  }
  // Reads after the last write of an object are needed by no mapping: whatever the pool left, run it here.
  testing::run_ready(shared.context);

  std::sort(shared.records.begin(), shared.records.end(),
            [](const auto& a, const auto& b) { return a->seq < b->seq; });
  std::vector<int> version(object_count, 0);
  int checked = 0;
  for (const auto& record : shared.records) {
    for (const Access& access : record->accesses) {
      ASSERT_EQ(access.seen, version[access.object]) << "command " << record->seq << " object " << access.object;
      if (access.kind == Access::write) ++version[access.object];
      ++checked;
    }
  }
  EXPECT_GT(checked, threads * rounds);
}

TEST(KestrineStress, SerialHistoryWithWorkers) { run_stress(3, 4, 300); }

TEST(KestrineStress, SerialHistoryWithWaitersOnly) {
  // No pool: the threads waiting for their mappings run everything themselves.
  run_stress(0, 4, 200);
}

}  // namespace
}  // namespace kestrine
