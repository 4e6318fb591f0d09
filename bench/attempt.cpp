// A whole connection attempt of the Client agent against the development service on loopback:
// from the start of the attempt ("request_connect", which makes the "wait_over" follow at
// once) to the published Handshaked status, with the phases as the published statuses show
// them; and the resident memory of the whole process (agent, actor system and the in-process
// development service) while connected and idle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/connection/client_rig.hpp"

namespace {

using korvalith::testing::ClientRig;
using korvalith::testing::RigOptions;
using korvalith::world::ClientStatus;

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// A /proc/self/status figure in MiB: "VmRSS:" for all resident pages, "RssAnon:" for the
// process's own (the rest are pages of the shared libraries).
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

void BM_AttemptToHandshaked(benchmark::State& state) {
  RigOptions options;
  options.capture_logs = false;
  ClientRig rig(options);
  rig.start();
  if (!rig.wait_status(ClientStatus::handshaked, 10)) {
    state.SkipWithError("no hand-shake with the development service");
    return;
  }
  std::vector<double> total, discovery, connect, handshake;
  for (auto _ : state) {
    rig.clear_records();
    const double start = korvalith::monotonic();
    rig.send(korvalith::core::REQUEST_CONNECT, std::string("bench"));
    auto found = rig.wait_status(ClientStatus::handshaked, 10);
    if (!found) {
      state.SkipWithError("attempt did not reach the hand-shake");
      break;
    }
    total.push_back(found->second.first - start);
    double at[5] = {};
    for (const auto& [when, connection] : rig.statuses()) at[static_cast<int>(connection.status)] = when;
    discovery.push_back(at[static_cast<int>(ClientStatus::connecting)] - at[static_cast<int>(ClientStatus::service_discovery)]);
    connect.push_back(at[static_cast<int>(ClientStatus::connected)] - at[static_cast<int>(ClientStatus::connecting)]);
    handshake.push_back(at[static_cast<int>(ClientStatus::handshaked)] - at[static_cast<int>(ClientStatus::connected)]);
  }
  state.counters["p50_ms"] = percentile(total, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(total, 0.99) * 1e3;
  state.counters["discovery_p50_ms"] = percentile(discovery, 0.50) * 1e3;
  state.counters["connect_p50_ms"] = percentile(connect, 0.50) * 1e3;
  state.counters["handshake_p50_ms"] = percentile(handshake, 0.50) * 1e3;

  // Connected and idle: heartbeats only.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["rss_connected_idle_mib"] = status_mib("VmRSS:");
  state.counters["rss_anon_connected_idle_mib"] = status_mib("RssAnon:");
}
BENCHMARK(BM_AttemptToHandshaked)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
