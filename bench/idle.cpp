// A connected client left idle: the korvalith program, logged in against the development service
// on loopback, watched from outside over a window (KORVALITH_IDLE_WINDOW seconds, 60 by default).
// Prints its CPU share of one core beside the goal, and the wake-ups (context switches) of each
// of its threads beside the timers of an idle connection, the only things that should wake it.
// KORVALITH_PROGRAMS measures several builds in one run (see client_program.hpp).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "client_program.hpp"
#include "korvalith/util/clocks.hpp"

namespace {

using namespace korvalith::bench;

constexpr double CPU_GOAL_PERCENT = 0.05;
// The service's heartbeats come as often as discovery asks the client for its own ([3, 10]).
constexpr double HEARTBEAT_INTERVAL = 3;
// The timer events of an idle connected client, per second: the listener's read interval (1 s),
// the server's and the client's heartbeats and the process statistics (30 s). Each event wakes
// the threads it passes through (a client heartbeat: scheduler, client agent, writer).
constexpr double TIMERS_PER_SECOND = 1.0 + 2.0 / HEARTBEAT_INTERVAL + 1.0 / 30;

double window_seconds() {
  const char* text = std::getenv("KORVALITH_IDLE_WINDOW");
  const double value = text != nullptr ? std::atof(text) : 0;
  return value > 0 ? value : 60;
}

void BM_IdleConnectedClient(benchmark::State& state, const fs::path& program) {
  korvalith::dev_service::Options options;
  options.heartbeat_interval = HEARTBEAT_INTERVAL;
  korvalith::dev_service::DevService service(options);
  service.start();
  ClientProgram client(program, service);
  if (!client.wait_authenticated(30)) {
    state.SkipWithError(("no hand-shake: " + client.output()).c_str());
    return;
  }
  // Past the start's own work: the first process statistics, the account stored.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const double window = window_seconds();
  std::map<int, ThreadSample> before, after;
  double elapsed = 0;
  for (auto _ : state) {
    before = sample_threads(client.pid());
    const double start = korvalith::monotonic();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    after = sample_threads(client.pid());
    elapsed = korvalith::monotonic() - start;
  }
  client.stop();

  std::uint64_t cpu_ns = 0, wakeups = 0;
  std::printf("\n%s: %d threads over %.0f s (timer events of an idle connection: %.2f/s)\n",
              program.string().c_str(), static_cast<int>(after.size()), elapsed, TIMERS_PER_SECOND);
  std::printf("  %-8s %-16s %9s %11s %9s\n", "tid", "thread", "wake-ups", "wake-ups/s", "cpu ms");
  for (const auto& [tid, now] : after) {
    auto was = before.find(tid);
    const ThreadSample zero{now.name, 0, 0};
    const ThreadSample& then = was == before.end() ? zero : was->second;
    const std::uint64_t switches = now.switches - then.switches;
    const std::uint64_t ns = now.cpu_ns - then.cpu_ns;
    cpu_ns += ns;
    wakeups += switches;
    std::printf("  %-8d %-16s %9llu %11.2f %9.3f\n", tid, now.name.c_str(),
                static_cast<unsigned long long>(switches), static_cast<double>(switches) / elapsed,
                static_cast<double>(ns) / 1e6);
  }
  for (const auto& [tid, then] : before)
    if (after.count(tid) == 0) std::printf("  %-8d %-16s ended in the window\n", tid, then.name.c_str());
  const double cpu_percent = static_cast<double>(cpu_ns) / 1e9 / elapsed * 100;
  std::printf("  cpu %.4f%% of one core (goal under %.2f%%); %.2f wake-ups/s in all\n\n", cpu_percent,
              CPU_GOAL_PERCENT, static_cast<double>(wakeups) / elapsed);
  std::fflush(stdout);

  state.counters["cpu_pct"] = cpu_percent;
  state.counters["cpu_goal_pct"] = CPU_GOAL_PERCENT;
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / elapsed;
  state.counters["timer_events_per_s"] = TIMERS_PER_SECOND;
}

}  // namespace

int main(int argc, char** argv) {
  return korvalith::bench::run_for_each_program(argc, argv, "BM_IdleConnectedClient", BM_IdleConnectedClient);
}
