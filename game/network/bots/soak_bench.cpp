// The soak: a hosted server of the built-in world and 16, 32 and 64 bots over loopback TCP that join, walk, ask for
// their chunks and the coarse regions around them and edit for a bounded time (BRICKRAY_SOAK_SECONDS, 20 by
// default), beside the same server with no bot. The player limit is raised to let every bot in.
// Reported from the server's own clock: each tick's work (p50, p99, max, in ms), its parts, how many ticks began more
// than 5 ms late and how many took over 25 ms; from the server thread's own counts: its processor time in a tick
// (p50, p99) and how long in a tick it waited, runnable, for a core (p99), and for the ticks over 25 ms the share of
// their time spent waiting so (near 1: the cores were taken by other threads, the bots' or other programs'; near 0:
// the server's own work); from the bots: bytes per second per client in each direction, edits acknowledged and chunks
// received; and the process's peak and current resident memory (server and bots together, MiB).
//
//   ./build/game/network/bots/network_bots_bench
//   BRICKRAY_SOAK_SECONDS=60 taskset -c 0,1 ./build/game/network/bots/network_bots_bench
//   BRICKRAY_LOG=info ./build/game/network/bots/network_bots_bench   (shows why any player was dropped)
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "game/lab/builtin_model.h"
#include "game/network/bots/bench_support.h"
#include "game/network/bots/soak_test_support.h"

namespace network::bots::testing {
namespace {

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS"); 0 when absent.
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0.0;
}

void BM_Soak(benchmark::State& state) {
  log_warnings_unless_asked();
  SoakOptions options;
  options.bots = static_cast<int>(state.range(0));
  options.duration = duration_from_env("BRICKRAY_SOAK_SECONDS", std::chrono::seconds(20));
  options.regions_every = std::chrono::seconds(1);
  SoakReport report;
  for (auto _ : state) {
    HostedServer server{generation_manager::TerrainGenerator(lab::load_builtin_model()),
                        [&](server::ServerSettingsState& settings) {
                          settings.max_players = std::max<std::uint32_t>(settings.max_players, options.bots + 1);
                          // Every bot comes from loopback, one address.
                          settings.max_players_per_address =
                              std::max<std::uint32_t>(settings.max_players_per_address, options.bots + 1);
                        }};
    report = run_soak(server, options);
    state.SetIterationTime(report.window_seconds);
    if (!server.stop()) state.SkipWithError("the server did not stop");
  }

  int joined = 0, failed = 0;
  BotCounts sum;
  for (const BotRun& run : report.bots) {
    joined += run.joined ? 1 : 0;
    failed += run.error ? 1 : 0;
    sum.bytes_received += run.window.bytes_received;
    sum.bytes_sent += run.window.bytes_sent;
    sum.edits_sent += run.window.edits_sent;
    sum.edits_acknowledged += run.window.edits_acknowledged;
    sum.chunks_received += run.window.chunks_received;
    if (run.error) state.SkipWithError(("a bot failed: " + run.error->text).c_str());
  }
  if (joined < options.bots) state.SkipWithError("not every bot joined");
  std::size_t late = 0;
  for (double period : report.period_ms) late += period > 30.0 ? 1 : 0;
  const double clients = std::max(options.bots, 1);
  const double seconds = std::max(report.window_seconds, 1e-9);
  state.counters["ticks"] = static_cast<double>(report.tick_ms.size());
  state.counters["tick_p50_ms"] = percentile(report.tick_ms, 0.50);
  state.counters["tick_p99_ms"] = percentile(report.tick_ms, 0.99);
  state.counters["tick_max_ms"] = percentile(report.tick_ms, 1.0);
  state.counters["tick_cpu_p50_ms"] = percentile(report.tick_cpu_ms, 0.50);
  state.counters["tick_cpu_p99_ms"] = percentile(report.tick_cpu_ms, 0.99);
  state.counters["tick_wait_p99_ms"] = percentile(report.tick_wait_ms, 0.99);
  double slow_ms = 0.0, slow_wait_ms = 0.0;
  std::size_t slow = 0;
  for (std::size_t i = 0; i < report.tick_ms.size(); ++i) {
    if (report.tick_ms[i] <= 25.0) continue;
    ++slow;
    slow_ms += report.tick_ms[i];
    if (i < report.tick_wait_ms.size()) slow_wait_ms += report.tick_wait_ms[i];
  }
  state.counters["ticks_over_25ms"] = static_cast<double>(slow);
  state.counters["over_25ms_wait_share"] = slow > 0 ? slow_wait_ms / slow_ms : 0.0;
  for (const auto& [name, samples] : report.phase_ms) {
    std::string key = name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_p50_ms"] = percentile(samples, 0.50);
    state.counters[key + "_p99_ms"] = percentile(samples, 0.99);
  }
  state.counters["late_ticks"] = static_cast<double>(late);
  state.counters["joined"] = joined;
  state.counters["failed"] = failed;
  state.counters["down_B/s/client"] = static_cast<double>(sum.bytes_received) / clients / seconds;
  state.counters["up_B/s/client"] = static_cast<double>(sum.bytes_sent) / clients / seconds;
  state.counters["edits_acked"] = static_cast<double>(sum.edits_acknowledged);
  state.counters["edits_sent"] = static_cast<double>(sum.edits_sent);
  state.counters["chunks_rx"] = static_cast<double>(sum.chunks_received);
  state.counters["peak_rss_MiB"] = status_mib("VmHWM");
  state.counters["rss_MiB"] = status_mib("VmRSS");
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  state.counters["cpus"] = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}
BENCHMARK(BM_Soak)->Arg(0)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace network::bots::testing
