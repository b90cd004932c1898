// The spare blocks command arenas grow into: recording touches nothing another thread shares, wherever the blocks
// it reuses were released; each thread's home keeps a bounded amount, gives it up when its thread ends and when the
// process asks for its free memory back.

#include "kestrine/internal/command_arena.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/sanitizers.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/test_support.h"
#include "kestrine/worker_pool.h"

// The POSIX lock calls, counted for each thread: a definition in the executable wins over the C library's, to
// which each forwards. A lock that recording takes shows here wherever it lies (a process-wide mutex, one in a
// home), whichever standard wrapper took it.
namespace {
constinit thread_local std::uint64_t locks_taken = 0;

template <class F>
F next_definition(std::atomic<void*>& cached, const char* name) {
  void* f = cached.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    cached.store(f, std::memory_order_relaxed);
  }
  return reinterpret_cast<F>(f);
}
}  // namespace

#define BRICKRAY_COUNTED_LOCK(name, parameters, arguments)                     \
  extern "C" int name parameters noexcept {                                    \
    ++locks_taken;                                                             \
    static std::atomic<void*> next{nullptr};                                   \
    return next_definition<int(*) parameters noexcept>(next, #name) arguments; \
  }
BRICKRAY_COUNTED_LOCK(pthread_mutex_lock, (pthread_mutex_t * m), (m))
BRICKRAY_COUNTED_LOCK(pthread_mutex_trylock, (pthread_mutex_t * m), (m))
BRICKRAY_COUNTED_LOCK(pthread_mutex_timedlock, (pthread_mutex_t * m, const timespec* t), (m, t))
BRICKRAY_COUNTED_LOCK(pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const timespec* t), (m, c, t))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_clockrdlock, (pthread_rwlock_t * l, clockid_t c, const timespec* t), (l, c, t))
BRICKRAY_COUNTED_LOCK(pthread_rwlock_clockwrlock, (pthread_rwlock_t * l, clockid_t c, const timespec* t), (l, c, t))
BRICKRAY_COUNTED_LOCK(pthread_spin_lock, (pthread_spinlock_t * l), (l))
BRICKRAY_COUNTED_LOCK(pthread_spin_trylock, (pthread_spinlock_t * l), (l))
#undef BRICKRAY_COUNTED_LOCK

namespace kestrine {
namespace {

using internal::TestAccess;
using testing::Grid;

// Runs `body` on a thread of its own, so that it starts with no home of spare blocks and ends by letting it go.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A thread holds its home from its first submission on; an empty one is enough.
void claim_home(const Context& context) { context.submit(CommandBuffer("Empty")); }

// `commands` trivial commands, each writing one of `views`.
CommandBuffer recorded(const std::vector<View<Grid>>& views, int commands) {
  CommandBuffer buffer("Spare blocks buffer");
  for (int i = 0; i < commands; ++i) {
    buffer.record("Trivial", {ViewDescriptor<Grid>::write(views[static_cast<std::size_t>(i) % views.size()], 0)},
                  [](CommandContext) {});
  }
  return buffer;
}

void drop_on_another_thread(CommandBuffer buffer) {
  std::thread([gone = std::move(buffer)]() mutable { CommandBuffer dropped = std::move(gone); }).join();
}

enum class Release { here, another_thread, pool_worker };

struct ReleaseCase {
  const char* name;
  Release release;
};

class SpareBlocksReleased : public ::testing::TestWithParam<ReleaseCase> {};

// The next buffer is larger than the released one, so it grows past the reused blocks into fresh memory too: neither
// reusing nor running out may touch what other threads share.
TEST_P(SpareBlocksReleased, RecordingReusesThemTouchingNothingShared) {
  const Release release = GetParam().release;
  on_fresh_thread([release] {
    Context context = Context::create();
    std::vector<View<Grid>> views;
    for (int i = 0; i < 4; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
    WorkerPool pool;
    pool.add_context(context);
    pool.start(1);
    claim_home(context);

    CommandBuffer first = recorded(views, 500);
    switch (release) {
      case Release::here:
        first = CommandBuffer();
        break;
      case Release::another_thread:
        drop_on_another_thread(std::move(first));
        break;
      case Release::pool_worker: {
        // The worker that retires the buffer's last command returns its blocks, all at once. That command waits for
        // the submission to return: a worker that ran them all before it did would leave the buffer's last
        // reference to this thread, which keeps the blocks itself.
        auto submitted = std::make_shared<std::atomic<bool>>(false);
        first.record("Held until submitted", {ViewDescriptor<Grid>::write(views[0], 0)},
                     [submitted](CommandContext) { testing::eventually([&] { return submitted->load(); }); });
        context.submit(std::move(first));
        submitted->store(true);
        ASSERT_TRUE(testing::eventually([] { return TestAccess::spare_blocks().returned > 0; }));
        break;
      }
    }
    claim_home(context);  // takes the returned blocks in
    EXPECT_EQ(TestAccess::spare_blocks().returned, 0u);
    ASSERT_GT(TestAccess::spare_blocks().kept, 0u);

    const TestAccess::SpareBlocks before = TestAccess::spare_blocks();
    const std::uint64_t locks_before = locks_taken;
    CommandBuffer next = recorded(views, 5000);
    const std::uint64_t locks = locks_taken - locks_before;
    const TestAccess::SpareBlocks after = TestAccess::spare_blocks();
    EXPECT_EQ(locks, 0u) << "recording took locks";
    EXPECT_EQ(after.shared_operations, before.shared_operations);
    EXPECT_GT(after.reused, before.reused);
    EXPECT_LT(after.kept, before.kept);
  });
}

INSTANTIATE_TEST_SUITE_P(Where, SpareBlocksReleased,
                         ::testing::Values(ReleaseCase{"OnTheRecordingThread", Release::here},
                                           ReleaseCase{"OnAnotherThread", Release::another_thread},
                                           ReleaseCase{"ByAPoolWorker", Release::pool_worker}),
                         [](const auto& info) { return std::string(info.param.name); });

class SpareBlocksReleasedTogether : public ::testing::TestWithParam<ReleaseCase> {};

// Many large buffers released at once: the home keeps no more than its limits, returned blocks included.
TEST_P(SpareBlocksReleasedTogether, AHomeKeepsWithinItsLimits) {
  const Release release = GetParam().release;
  on_fresh_thread([release] {
    Context context = Context::create();
    std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
    claim_home(context);
    std::vector<CommandBuffer> buffers;
    for (int i = 0; i < 24; ++i) buffers.push_back(recorded(views, 3000));
    if (release == Release::here) {
      buffers.clear();
    } else {
      std::thread([gone = std::move(buffers)]() mutable { gone.clear(); }).join();
      EXPECT_GT(TestAccess::spare_blocks().returned, internal::spare_returned_limit / 2);
      EXPECT_LE(TestAccess::spare_blocks().returned, internal::spare_returned_limit);
      claim_home(context);
    }
    EXPECT_GT(TestAccess::spare_blocks().kept, internal::spare_kept_limit / 2);
    EXPECT_LE(TestAccess::spare_blocks().kept, internal::spare_kept_limit);
  });
}

INSTANTIATE_TEST_SUITE_P(Where, SpareBlocksReleasedTogether,
                         ::testing::Values(ReleaseCase{"OnTheRecordingThread", Release::here},
                                           ReleaseCase{"OnAnotherThread", Release::another_thread}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes forbidden for a stretch of code, in a process of one thread: every page of the fenced spans is made
// read-only, and a write to one stops the process, naming the address and what it belongs to.
namespace fence {

constexpr std::uintptr_t kPage = 4096;

struct Span {
  std::uintptr_t begin = 0, end = 0;
  int prot = 0;  // the mapping's
  std::string name;
};

// The process's writable mappings.
std::vector<Span> writable_mappings() {
  std::vector<Span> spans;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 3 || perms[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    spans.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                     (perms[0] == 'r' ? PROT_READ : 0) | PROT_WRITE | (perms[2] == 'x' ? PROT_EXEC : 0),
                     name.empty() ? "anonymous memory" : name});
  }
  return spans;
}

// The parts of `spans` on the pages that `ranges` touch (`inside`), or on none of them.
std::vector<Span> cut(const std::vector<Span>& spans, std::vector<Span> ranges, bool inside) {
  for (Span& r : ranges) {
    r.begin &= ~(kPage - 1);
    r.end = (r.end + kPage - 1) & ~(kPage - 1);
  }
  std::sort(ranges.begin(), ranges.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& span : spans) {
    std::uintptr_t at = span.begin;
    for (const Span& r : ranges) {
      if (r.end <= at || r.begin >= span.end) continue;
      if (!inside && r.begin > at) out.push_back({at, r.begin, span.prot, span.name});
      if (inside) out.push_back({std::max(at, r.begin), std::min(span.end, r.end), span.prot, span.name});
      at = std::max(at, std::min(span.end, r.end));
    }
    if (!inside && at < span.end) out.push_back({at, span.end, span.prot, span.name});
  }
  return out;
}

// The writable segments of every loaded object but the allocator, the C library it calls, and the loader: the
// process's global and static variables.
std::vector<Span> globals() {
  std::vector<Span> segments;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name[0] != '\0' ? info->dlpi_name : "the test executable";
        for (const char* skipped : {"libmimalloc", "libc.so", "ld-linux", "linux-vdso"})
          if (name.find(skipped) != std::string::npos) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = info->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || (h.p_flags & PF_W) == 0) continue;
          const std::uintptr_t begin = info->dlpi_addr + h.p_vaddr;
          static_cast<std::vector<Span>*>(out)->push_back({begin, begin + h.p_memsz, 0, "the globals of " + name});
        }
        return 0;
      },
      &segments);
  return segments;
}

// What the fault handler reads, set before a fence stands.
constexpr std::size_t kMostSpans = 4096;
struct Raised {
  std::uintptr_t begin, end;
  int prot;
};
Raised raised[kMostSpans];
std::size_t raised_count = 0;
const char* raised_for = "";
std::vector<Span> names;  // what the fenced memory holds, the last that holds an address naming it

void lower() {
  for (std::size_t i = 0; i < raised_count; ++i)
    ::mprotect(reinterpret_cast<void*>(raised[i].begin), raised[i].end - raised[i].begin, raised[i].prot);
}

void on_fault(int, siginfo_t* info, void*) {
  lower();  // then, in a process of one thread, the handler may do as it likes before it ends it
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  std::string what = "memory outside every fence";
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (at >= it->begin && at < it->end) {
      what = it->name;
      break;
    }
  }
  Dl_info symbol{};
  const bool named = ::dladdr(info->si_addr, &symbol) != 0 && symbol.dli_sname != nullptr;
  std::fprintf(stderr, "%s wrote %p: %s%s%s\n", raised_for, info->si_addr, what.c_str(), named ? ", " : "",
               named ? symbol.dli_sname : "");
  std::_Exit(1);
}

// Runs `step` with writes to `spans` forbidden; `named` says what the memory holds, over the mappings' names.
void behind(const char* what, const std::vector<Span>& spans, const std::vector<Span>& named,
            const std::function<void()>& step) {
  if (spans.size() > kMostSpans) {
    std::fprintf(stderr, "%zu spans to fence\n", spans.size());
    std::_Exit(3);
  }
  struct sigaction action {};
  action.sa_sigaction = &on_fault;
  action.sa_flags = SA_SIGINFO;
  ::sigaction(SIGSEGV, &action, nullptr);
  names = spans;
  names.insert(names.end(), named.begin(), named.end());
  raised_for = what;
  // All set before the first page is fenced: the handler's state may lie on one of them.
  for (const Span& span : spans) raised[raised_count++] = {span.begin, span.end, span.prot};
  for (const Span& span : spans) {
    if (::mprotect(reinterpret_cast<void*>(span.begin), span.end - span.begin, span.prot & ~PROT_WRITE) != 0) {
      lower();
      std::fprintf(stderr, "could not fence %s: %s\n", span.name.c_str(), std::strerror(errno));
      std::_Exit(3);
    }
  }
  step();
  lower();
  raised_count = 0;  // after: it may lie on a fenced page
}

// This thread's instance of every loaded object's thread-local variables.
std::vector<Span> thread_locals() {
  std::vector<Span> blocks;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_tls_data == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = info->dlpi_phdr[i];
          if (h.p_type != PT_TLS) continue;
          const auto begin = reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data);
          static_cast<std::vector<Span>*>(out)->push_back({begin, begin + h.p_memsz, 0, ""});
        }
        return 0;
      },
      &blocks);
  return blocks;
}

std::size_t threads() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

}  // namespace fence

// An entry of a kilobyte.
struct Filler final : internal::ArenaEntry {
  std::array<std::byte, 1000> bytes{};
};

// In a process of one thread: an arena grows into the blocks its thread keeps, then past them into fresh memory. Into
// kept blocks it may write only what its thread alone holds: its stack and thread-local variables, the arena, its
// home's own part and those blocks; every other writable page of the process is fenced. Into fresh memory it may also
// write what the allocator does, so only the global variables and the homes' shared parts are fenced there. A lock
// taken or an atomic operation on anything fenced stops it.
void grow_behind_fences() {
  if (fence::threads() != 1) {
    std::fprintf(stderr, "%zu threads\n", fence::threads());
    std::_Exit(2);
  }
  internal::take_in_spare_blocks();  // claims the home
  constexpr int kEntries = 64;
  {
    internal::CommandArena released;
    for (int i = 0; i < kEntries; ++i) released.emplace_unowning<Filler>();
  }
  const TestAccess::SpareBlocks kept = TestAccess::spare_blocks();

  const std::vector<fence::Span> writable = fence::writable_mappings();
  std::vector<fence::Span> own;
  for (const TestAccess::Range& r : TestAccess::own_spare_ranges()) {
    const auto begin = reinterpret_cast<std::uintptr_t>(r.begin);
    own.push_back({begin, begin + r.bytes, 0, ""});
  }
  for (const fence::Span& block : fence::thread_locals()) own.push_back(block);
  int on_stack = 0;
  for (const fence::Span& span : writable) {
    const auto at = reinterpret_cast<std::uintptr_t>(&on_stack);
    if (at >= span.begin && at < span.end) own.push_back(span);
  }
  std::vector<fence::Span> shared = fence::globals();
  for (const TestAccess::Range& r : TestAccess::shared_home_ranges()) {
    const auto begin = reinterpret_cast<std::uintptr_t>(r.begin);
    shared.push_back({begin, begin + r.bytes, 0, "the part of a home other threads touch"});
  }
  for (const fence::Span& blind : fence::cut(fence::cut(writable, shared, true), own, true)) {
    std::fprintf(stderr, "a page open to growth holds %s (at %#zx): the fence is blind there\n", blind.name.c_str(),
                 static_cast<std::size_t>(blind.begin));
    std::_Exit(2);
  }

  internal::CommandArena arena;
  fence::behind("growing into kept blocks", fence::cut(writable, own, false), shared, [&] {
    for (int i = 0; i < kEntries; ++i) arena.emplace_unowning<Filler>();
  });
  const TestAccess::SpareBlocks grown = TestAccess::spare_blocks();
  if (grown.reused == kept.reused || grown.kept != 0) {
    std::fprintf(stderr, "grew into %llu kept blocks of %zu bytes, leaving %zu\n",
                 static_cast<unsigned long long>(grown.reused - kept.reused), kept.kept, grown.kept);
    std::_Exit(2);
  }
  fence::behind("growing into fresh memory", fence::cut(writable, shared, true), shared, [&] {
    for (int i = 0; i < kEntries; ++i) arena.emplace_unowning<Filler>();
  });
  std::fprintf(stderr, "grew into %llu kept blocks, then into fresh memory\n",
               static_cast<unsigned long long>(grown.reused - kept.reused));
  std::_Exit(0);
}

// Growing an arena, into kept blocks or fresh memory, writes nothing another thread may touch.
TEST(SpareBlocks, GrowingAnArenaWritesNothingAnotherThreadShares) {
  if (base::kSanitized) GTEST_SKIP() << "instrumented code writes the sanitizer's shadow memory at every access";
  EXPECT_EXIT(grow_behind_fences(), ::testing::ExitedWithCode(0), "grew into [0-9]+ kept blocks, then into fresh");
}

// A thread that ends frees what its home kept; an arena it grew that is released later frees its blocks, and the
// next thread takes the home over instead of adding one.
TEST(SpareBlocks, AnEndedThreadsHomeKeepsNothingAndIsTakenOver) {
  Context context = Context::create();
  std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
  std::size_t homes = 0;
  for (int round = 0; round < 20; ++round) {
    CommandBuffer outliving;
    on_fresh_thread([&] {
      claim_home(context);
      outliving = recorded(views, 500);
      CommandBuffer kept = recorded(views, 500);
    });
    EXPECT_EQ(TestAccess::unheld_home_bytes(), 0u) << "round " << round;
    outliving = CommandBuffer();
    EXPECT_EQ(TestAccess::unheld_home_bytes(), 0u) << "round " << round;
    if (round == 0) homes = TestAccess::block_homes();
    EXPECT_EQ(TestAccess::block_homes(), homes) << "round " << round;
  }
}

// Blocks returned to a home go back to the system at once when the process asks; what its thread keeps, when it
// next looks.
TEST(SpareBlocks, GivingFreeMemoryBackEmptiesTheHomes) {
  on_fresh_thread([] {
    Context context = Context::create();
    std::vector<View<Grid>> views{context.allocate<Grid>(1).view<Grid>()};
    claim_home(context);
    CommandBuffer kept = recorded(views, 500);
    CommandBuffer returned = recorded(views, 500);
    kept = CommandBuffer();
    drop_on_another_thread(std::move(returned));
    ASSERT_GT(TestAccess::spare_blocks().kept, 0u);
    ASSERT_GT(TestAccess::spare_blocks().returned, 0u);
    base::give_back_free_memory();
    EXPECT_EQ(TestAccess::spare_blocks().returned, 0u);
    claim_home(context);
    EXPECT_EQ(TestAccess::spare_blocks().kept, 0u);
  });
}

}  // namespace
}  // namespace kestrine
