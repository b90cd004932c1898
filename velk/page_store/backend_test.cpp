#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sanitizers.h"
#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/test_backend.h"

namespace velk {
namespace {

using Factory = std::function<std::unique_ptr<StorageBackend>()>;

class BackendTest : public testing::TestWithParam<Factory> {};

TEST_P(BackendTest, RangeTable) {
  auto backend = GetParam()();
  EXPECT_EQ(*backend->len(), 0u);
  EXPECT_EQ(backend->read(0, 1).error(), IoError::out_of_range());
  EXPECT_EQ(backend->write(0, std::vector<std::uint8_t>{1}).error(), IoError::out_of_range());
  EXPECT_TRUE(backend->read(0, 0)->empty());

  ASSERT_TRUE(backend->set_len(4096));
  struct Case {
    bool is_write;
    std::uint64_t offset, length;
    bool ok;
  };
  const Case cases[] = {
      {false, 0, 4096, true},  {false, 4096, 1, false}, {false, 4096, 0, true},
      {true, 4095, 1, true},   {true, 4095, 2, false},  {false, ~std::uint64_t{0}, 2, false},
      {false, 1, ~std::uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    if (c.is_write) {
      const std::vector<std::uint8_t> bytes(c.length, 0xEE);
      const auto r = backend->write(c.offset, bytes);
      EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
      if (!r) {
        EXPECT_EQ(r.error(), IoError::out_of_range());
        // Nor are the bytes of a range outside the store lent for writing.
        EXPECT_EQ(backend->zeroed_in_place(c.offset, c.length), nullptr);
      }
    } else {
      const auto r = backend->read(c.offset, c.length);
      EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
      if (r) {
        EXPECT_EQ(r->size(), c.length);
      }
      // The lending read sees the same bytes and refuses the same ranges, without running its function.
      std::optional<std::vector<std::uint8_t>> lent;
      const auto w = backend->read_with(c.offset, c.length, [&](std::span<const std::uint8_t> b) {
        lent.emplace(b.begin(), b.end());
      });
      EXPECT_EQ(w.has_value(), c.ok) << c.offset << "+" << c.length;
      if (r) {
        EXPECT_EQ(lent, *r);
      } else {
        EXPECT_EQ(w.error(), IoError::out_of_range());
        EXPECT_FALSE(lent.has_value());
      }
    }
  }
  // The failed two-byte write changed nothing; the one-byte write landed.
  EXPECT_EQ((*backend->read(4094, 2)), (std::vector<std::uint8_t>{0, 0xEE}));
}

TEST_P(BackendTest, GrowthAfterTruncationReadsZero) {
  auto backend = GetParam()();
  ASSERT_TRUE(backend->set_len(8192));
  ASSERT_TRUE(backend->write(5000, std::vector<std::uint8_t>(100, 7)));
  ASSERT_TRUE(backend->set_len(4096));
  ASSERT_TRUE(backend->set_len(8192));
  EXPECT_EQ(*backend->read(4096, 4096), std::vector<std::uint8_t>(4096, 0));
  for (const bool eventual : {false, true}) EXPECT_TRUE(backend->sync_data(eventual));
  EXPECT_EQ(*backend->len(), 8192u);
}

TEST_P(BackendTest, BytesSurviveGrowthAndCutsReadZeroAcrossMegabytes) {
  auto backend = GetParam()();
  constexpr std::uint64_t MiB = 1 << 20;
  ASSERT_TRUE(backend->set_len(1));
  ASSERT_TRUE(backend->write(0, std::vector<std::uint8_t>{9}));
  ASSERT_TRUE(backend->set_len(5 * MiB + 3));
  for (std::uint64_t at : {std::uint64_t{1}, 2 * MiB - 1, 3 * MiB, 5 * MiB}) {
    ASSERT_TRUE(backend->write(at, std::vector<std::uint8_t>(3, 5)));
  }
  ASSERT_TRUE(backend->set_len(3 * MiB + 1));  // cuts inside the write at 3 MiB and drops the one at 5 MiB
  ASSERT_TRUE(backend->set_len(6 * MiB));
  EXPECT_EQ(*backend->read(0, 4), (std::vector<std::uint8_t>{9, 5, 5, 5}));
  EXPECT_EQ(*backend->read(2 * MiB - 1, 3), std::vector<std::uint8_t>(3, 5));
  EXPECT_EQ(*backend->read(3 * MiB, 3), (std::vector<std::uint8_t>{5, 0, 0}));
  EXPECT_EQ(*backend->read(5 * MiB, 3), std::vector<std::uint8_t>(3, 0));
  ASSERT_TRUE(backend->set_len(0));
  ASSERT_TRUE(backend->set_len(4096));
  EXPECT_EQ(*backend->read(0, 4096), std::vector<std::uint8_t>(4096, 0));
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         testing::Values(Factory([] { return std::make_unique<InMemoryBackend>(); }),
                                         Factory([] { return std::make_unique<TestBackend>(); })));

TEST(InMemoryBackendTest, DebugTextNamesTheBackendButNotTheBytes) {
  InMemoryBackend backend;
  ASSERT_TRUE(backend.set_len(1 << 20));
  EXPECT_EQ(backend.debug(), "InMemoryBackend(RwLock { data: <1048576 bytes> })");
}

// Length never written to takes address space only: a grown store is resident where it was touched.
TEST(InMemoryBackendTest, ResidentBytesCountTouchedPagesOnly) {
  constexpr std::uint64_t MiB = 1 << 20;
  InMemoryBackend backend;
  EXPECT_EQ(backend.resident_bytes(), 0u);
  ASSERT_TRUE(backend.set_len(64 * MiB));
  EXPECT_EQ(backend.resident_bytes(), 0u);
  ASSERT_TRUE(backend.write(10 * MiB, std::vector<std::uint8_t>{1}));
  EXPECT_GT(backend.resident_bytes(), 0u);
  EXPECT_LE(backend.resident_bytes(), 2 * MiB);  // at most one huge page
}

// Lent bytes are the store's own, stay where they are while the store grows and shrinks around them, and are
// refused outside the store.
TEST(InMemoryBackendTest, LendsItsBytesWhereTheyStay) {
  constexpr std::uint64_t MiB = 1 << 20;
  InMemoryBackend backend;
  EXPECT_EQ(backend.lend(0, 0), nullptr);  // no store yet
  EXPECT_TRUE(backend.lent_window().empty());
  ASSERT_TRUE(backend.set_len(4 * MiB));
  ASSERT_TRUE(backend.write(3 * MiB, std::vector<std::uint8_t>{7, 8}));
  const std::uint8_t* lent = backend.lend(3 * MiB, 2);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent[0], 7);
  EXPECT_EQ(lent[1], 8);
  const LentWindow before = backend.lent_window();  // taken before the store grows and shrinks
  ASSERT_TRUE(backend.set_len(64 * MiB));
  ASSERT_TRUE(backend.set_len(3 * MiB + 2));
  EXPECT_EQ(backend.lend(3 * MiB, 2), lent);
  EXPECT_EQ(lent[1], 8);
  EXPECT_EQ(backend.lend(3 * MiB, 3), nullptr);
  EXPECT_EQ(backend.lend(UINT64_MAX, 2), nullptr);
  // A window lends what lend() lent when it was taken, the bounds included. Where the store runs on memory a
  // previous store of the process left, what the shrink cut off is stale from then on and refused instead.
  const LentWindow now = backend.lent_window();
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
    const std::uint8_t* from_before;
    const std::uint8_t* from_now;
    bool cut_off;
  } cases[] = {
      {3 * MiB, 2, lent, lent, false},
      {3 * MiB, 3, lent, nullptr, true},
      {4 * MiB - 1, 1, lent + MiB - 1, nullptr, true},
      {4 * MiB, 1, nullptr, nullptr, false},
      {UINT64_MAX, 2, nullptr, nullptr, false},
      {2, UINT64_MAX - 1, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
    const std::uint8_t* from_before = before.lend(c.offset, c.length);
    if (c.cut_off && from_before == nullptr) {
      EXPECT_TRUE(before.any_refused(c.offset, c.length));
    } else {
      EXPECT_EQ(from_before, c.from_before);
    }
    EXPECT_EQ(now.lend(c.offset, c.length), c.from_now);
    EXPECT_EQ(backend.lend(c.offset, c.length), c.from_now);
  }
  TestBackend unlending;
  ASSERT_TRUE(unlending.set_len(16));
  EXPECT_EQ(unlending.lend(0, 16), nullptr);
  EXPECT_TRUE(unlending.lent_window().empty());
}

// A window's refusal bits answer for every unit a range touches, whether the range's bits lie in one word or run
// across words, and units past the refusable ones are never refused.
TEST(LentWindowTest, ARangeIsRefusedWhenAnyUnitItTouchesIs) {
  constexpr std::uint64_t unit = LentWindow::refusal_unit;
  constexpr std::uint64_t refusable = 150;  // the third word of bits only partly in use
  for (const std::uint64_t refused_unit : {0, 5, 63, 64, 100, 127, 128, 149}) {
    std::atomic<std::uint64_t> bits[3] = {};
    bits[refused_unit / 64].store(std::uint64_t{1} << (refused_unit % 64));
    const LentWindow window{nullptr, 0, bits, refusable};
    for (std::uint64_t first = 0; first < refusable + 10; ++first) {
      for (const std::uint64_t skew : {std::uint64_t{0}, unit - 1}) {
        for (const std::uint64_t length : {std::uint64_t{1}, unit, 2 * unit, 65 * unit, 130 * unit}) {
          const std::uint64_t offset = first * unit + skew;
          const std::uint64_t last = (offset + length - 1) / unit;
          SCOPED_TRACE(testing::Message() << "unit " << refused_unit << " refused, units " << first << ".." << last);
          EXPECT_EQ(window.any_refused(offset, length), first <= refused_unit && refused_unit <= last);
        }
      }
    }
  }
}

// A store that outgrows its address range moves once; views lent before stay readable, and only what was touched
// becomes resident in the new range.
TEST(InMemoryBackendTest, OutgrowingTheReservationKeepsLentViews) {
  constexpr std::uint64_t MiB = 1 << 20;
  InMemoryBackend backend;
  ASSERT_TRUE(backend.set_len(8 * MiB));
  ASSERT_TRUE(backend.write(5 * MiB, std::vector<std::uint8_t>{4, 2}));
  const std::uint8_t* before = backend.lend(5 * MiB, 2);
  ASSERT_NE(before, nullptr);
  const LentWindow window = backend.lent_window();
  ASSERT_TRUE(backend.set_len(std::uint64_t{65} << 30));
  const std::uint8_t* after = backend.lend(5 * MiB, 2);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(before[1], 2);
  // A window taken before the move still lends from the old range, where the bytes stayed.
  EXPECT_EQ(window.lend(5 * MiB, 2), before);
  EXPECT_EQ(backend.lent_window().lend(5 * MiB, 2), after);
  EXPECT_EQ(after[0], 4);
  EXPECT_EQ(after[1], 2);
  EXPECT_EQ(*backend.read(0, 1), std::vector<std::uint8_t>{0});
  ASSERT_TRUE(backend.write((std::uint64_t{65} << 30) - 1, std::vector<std::uint8_t>{6}));
  EXPECT_LE(backend.resident_bytes(), 8 * MiB);
}

// A store made after another went takes over its memory: whatever the previous store left reads as zero through
// every way in, a write keeps zeros around it on a page it covers in part, and what a shrink cut off reads as zero
// when the store grows again, in the recycled part and past it.
TEST(InMemoryBackendTest, AStoreMadeAfterAnotherSeesNoneOfItsBytes) {
  constexpr std::uint64_t MiB = 1 << 20;
  const auto zeros = [](std::uint64_t n) { return std::vector<std::uint8_t>(n, 0); };
  const auto lent_or_zero = [](const InMemoryBackend& b, std::uint64_t offset, std::uint64_t length) {
    const std::uint8_t* lent = b.lend(offset, length);
    return lent == nullptr || std::all_of(lent, lent + length, [](std::uint8_t v) { return v == 0; });
  };
  for (int round = 0; round < 3; ++round) {
    {
      InMemoryBackend previous;
      ASSERT_TRUE(previous.set_len(6 * MiB));
      ASSERT_TRUE(previous.write(0, std::vector<std::uint8_t>(6 * MiB, 0xAB)));
    }
    InMemoryBackend backend;
    ASSERT_TRUE(backend.set_len(4 * MiB));
    EXPECT_EQ(backend.resident_bytes(), 0u) << round;
    struct Probe {
      std::uint64_t offset, length;
    };
    for (const Probe p : {Probe{0, 4096}, Probe{5000, 10}, Probe{3 * MiB, 32768}, Probe{4 * MiB - 1, 1}}) {
      EXPECT_EQ(*backend.read(p.offset, p.length), zeros(p.length)) << p.offset;
      std::vector<std::uint8_t> seen;
      ASSERT_TRUE(backend.read_with(p.offset, p.length, [&](auto b) { seen.assign(b.begin(), b.end()); }));
      EXPECT_EQ(seen, zeros(p.length)) << p.offset;
      EXPECT_TRUE(lent_or_zero(backend, p.offset, p.length)) << p.offset;
    }
    // A whole page is the writer's at once; a page written in part is zero around the write.
    ASSERT_TRUE(backend.write(4096, std::vector<std::uint8_t>(4096, 7)));
    ASSERT_TRUE(backend.write(10000, std::vector<std::uint8_t>{5}));
    ASSERT_TRUE(backend.write(3 * MiB, std::vector<std::uint8_t>(8192, 9)));
    ASSERT_NE(backend.lend(4096, 4096), nullptr);
    EXPECT_EQ(*backend.read(4096, 4096), std::vector<std::uint8_t>(4096, 7));
    std::vector<std::uint8_t> partial = zeros(4096);
    partial[10000 - 8192] = 5;
    EXPECT_EQ(*backend.read(8192, 4096), partial);
    ASSERT_NE(backend.lend(8192, 4096), nullptr);
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), backend.lend(8192, 4096)));
    EXPECT_EQ(*backend.read(0, 4096), zeros(4096));
    EXPECT_LE(backend.resident_bytes(), 2 * MiB);
    // Cut to two pages and grown past the previous store's length: only the first page written survives.
    ASSERT_TRUE(backend.set_len(8192));
    ASSERT_TRUE(backend.set_len(16 * MiB));
    EXPECT_EQ(*backend.read(4096, 4096), std::vector<std::uint8_t>(4096, 7));
    EXPECT_EQ(*backend.read(8192, 4096), zeros(4096));
    EXPECT_EQ(*backend.read(3 * MiB, 8192), zeros(8192));
    EXPECT_TRUE(lent_or_zero(backend, 3 * MiB, 8192));
    EXPECT_EQ(*backend.read(6 * MiB - 4096, 8192), zeros(8192));
    ASSERT_TRUE(backend.write(12 * MiB, std::vector<std::uint8_t>{3}));
    EXPECT_EQ(*backend.read(12 * MiB, 2), (std::vector<std::uint8_t>{3, 0}));
  }
}

// Random lengths, writes and reads of a store on recycled memory against a plain vector: every way in gives the
// vector's bytes (lend() may refuse). The store grows past the previous one's length. Returns the first mismatch,
// or an empty string.
std::string recycled_store_against_a_model(std::uint64_t seed, std::uint64_t max_len) {
  constexpr std::uint64_t MiB = 1 << 20;
  {
    InMemoryBackend previous;
    const std::uint64_t left = max_len / 2;
    if (!previous.set_len(left) || !previous.write(0, std::vector<std::uint8_t>(left, 0xAB))) return "previous";
  }
  InMemoryBackend backend;
  std::vector<std::uint8_t> model;
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // Lengths and offsets near page and mapping unit edges, where the pieces of a range change.
  const auto near_edge = [&](std::uint64_t below) {
    const std::uint64_t unit = pick(2) ? 4096 : 2 * MiB;
    const std::uint64_t at = pick(below / unit + 1) * unit;
    const std::uint64_t v = at + pick(3) - 1 + (pick(4) == 0 ? pick(unit) : 0);
    return std::min<std::uint64_t>(v, below);
  };
  for (int step = 0; step < 400; ++step) {
    const std::string where = fmt::format("seed {} step {}", seed, step);
    switch (pick(4)) {
      case 0: {
        const std::uint64_t len = pick(3) == 0 ? 0 : near_edge(max_len);
        if (!backend.set_len(len)) return where + " set_len";
        model.resize(len, 0);
        break;
      }
      case 1: {
        if (model.empty()) break;
        const std::uint64_t at = near_edge(model.size() - 1);
        const std::uint64_t n = std::min<std::uint64_t>(model.size() - at, pick(2) ? pick(300) + 1 : near_edge(3 * 4096));
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(1 + pick(200));
        if (n > 0 && pick(3) == 0) {
          // Written in place: zero at first whatever the memory held, then filled and handed back.
          std::uint8_t* in_place = backend.zeroed_in_place(at, n);
          if (in_place == nullptr || std::any_of(in_place, in_place + n, [](std::uint8_t b) { return b != 0; })) {
            return where + " zeroed_in_place";
          }
          std::copy(bytes.begin(), bytes.end(), in_place);
          if (!backend.write(at, std::span<const std::uint8_t>(in_place, n))) return where + " write in place";
        } else if (!backend.write(at, bytes)) {
          return where + " write";
        }
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      default: {
        if (model.empty()) break;
        const std::uint64_t at = near_edge(model.size() - 1);
        const std::uint64_t n = std::min<std::uint64_t>(model.size() - at, near_edge(3 * 4096) + 1);
        const std::vector<std::uint8_t> want(model.begin() + static_cast<std::ptrdiff_t>(at),
                                             model.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (backend.read(at, n).value() != want) return where + fmt::format(" read {}+{}", at, n);
        std::vector<std::uint8_t> seen;
        if (!backend.read_with(at, n, [&](auto b) { seen.assign(b.begin(), b.end()); }) || seen != want) {
          return where + fmt::format(" read_with {}+{}", at, n);
        }
        if (const std::uint8_t* lent = backend.lend(at, n); lent != nullptr && !std::equal(want.begin(), want.end(), lent)) {
          return where + fmt::format(" lend {}+{}", at, n);
        }
      }
    }
  }
  return {};
}

TEST(InMemoryBackendTest, RecycledStoresMatchAModel) {
  constexpr std::uint64_t MiB = 1 << 20;
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    EXPECT_EQ(recycled_store_against_a_model(seed, (seed % 3 + 2) * 3 * MiB), "");
  }
}

// Limits this process's address space (as ulimit -v does) to what it uses now and `extra` bytes more.
bool limit_address_space_to_what_is_used_and(std::uint64_t extra) {
  std::size_t pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  const bool read = std::fscanf(statm, "%zu", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra;
  const rlimit rl{limit, limit};
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// Under an address space limit far below the range a store would like to reserve (ulimit -v), stores still open,
// grow and keep their lent views; growth past the limit is an error, not a stop.
bool runs_under_an_address_space_limit() {
  constexpr std::uint64_t MiB = 1 << 20;
  if (!limit_address_space_to_what_is_used_and(256 * MiB)) return false;
  InMemoryBackend first;
  InMemoryBackend second;
  if (!first.set_len(4 * MiB) || !second.set_len(4 * MiB)) return false;
  if (!first.write(3 * MiB, std::vector<std::uint8_t>{7})) return false;
  const std::uint8_t* lent = first.lend(3 * MiB, 1);
  if (lent == nullptr || !first.set_len(32 * MiB) || *lent != 7) return false;
  if (first.read(3 * MiB, 1).value() != std::vector<std::uint8_t>{7}) return false;
  return !first.set_len(1024 * MiB) && first.read(3 * MiB, 1).value() == std::vector<std::uint8_t>{7};
}

TEST(InMemoryBackendDeathTest, StoresOpenAndGrowUnderAnAddressSpaceLimit) {
  if (base::kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  EXPECT_EXIT(std::_Exit(runs_under_an_address_space_limit() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Under the same kind of limit, the memory of stores that went is no store's: one that grows past it gets it back,
// as if they had handed it to the kernel.
bool grows_into_what_gone_stores_left_under_an_address_space_limit() {
  constexpr std::uint64_t MiB = 1 << 20;
  if (!limit_address_space_to_what_is_used_and(256 * MiB)) return false;
  {
    InMemoryBackend first;
    InMemoryBackend second;
    if (!first.set_len(60 * MiB) || !second.set_len(60 * MiB)) return false;
    if (!first.write(0, std::vector<std::uint8_t>{1}) || !second.write(0, std::vector<std::uint8_t>{2})) return false;
  }
  InMemoryBackend third;
  if (!third.set_len(200 * MiB) || !third.write(199 * MiB, std::vector<std::uint8_t>{3})) return false;
  return third.read(0, 1).value() == std::vector<std::uint8_t>{0};
}

TEST(InMemoryBackendDeathTest, GrowsIntoWhatGoneStoresLeftUnderAnAddressSpaceLimit) {
  if (base::kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  EXPECT_EXIT(std::_Exit(grows_into_what_gone_stores_left_under_an_address_space_limit() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

// Where the recycled mapping cannot grow in place, a store that outgrows it moves out, previous bytes and all.
TEST(InMemoryBackendDeathTest, RecycledStoresMatchAModelUnderAnAddressSpaceLimit) {
  if (base::kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  const auto run = [] {
    constexpr std::uint64_t MiB = 1 << 20;
    if (!limit_address_space_to_what_is_used_and(256 * MiB)) return false;
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      const std::string fault = recycled_store_against_a_model(seed, (seed % 3 + 2) * 3 * MiB);
      if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        return false;
      }
    }
    return true;
  };
  EXPECT_EXIT(std::_Exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(TestBackendTest, FailsOnDemandCountsAndKeepsBytesAcrossInstances) {
  auto disk = std::make_shared<TestBackend::Disk>();
  {
    TestBackend backend(disk);
    ASSERT_TRUE(backend.set_len(16));
    disk->fail(TestBackend::Op::Write, 1);
    EXPECT_TRUE(backend.write(0, std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(backend.write(2, std::vector<std::uint8_t>{3}).error(), TestBackend::injected_error());
    EXPECT_FALSE(backend.write(2, std::vector<std::uint8_t>{3}));  // stays failing
    disk->heal();
    EXPECT_TRUE(backend.write(2, std::vector<std::uint8_t>{3}));
    disk->fail(TestBackend::Op::SyncData);
    EXPECT_FALSE(backend.sync_data(true));
    EXPECT_EQ(disk->calls(TestBackend::Op::Write), 4u);
    EXPECT_EQ(disk->sync_flags(), std::vector<bool>{true});
  }
  TestBackend reopened(disk);
  EXPECT_EQ((*reopened.read(0, 4)), (std::vector<std::uint8_t>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace velk
