// One connection attempt of the Client agent against the development service on loopback: from
// the "wait_over" that starts it (the connection closed beforehand, outside the figure) to the
// published Handshaked status, with the phases as the published statuses show them. And the
// client's memory, taken from a separate korvalith process connected and idle, so that neither
// the benchmark nor the in-process service counts: all resident pages and the pages the process
// alone holds (Private_Clean + Private_Dirty). KORVALITH_PROGRAMS measures several builds' memory
// in one run (see client_program.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client/connection/client_rig.hpp"
#include "client_program.hpp"

namespace {

using korvalith::test::ClientRig;
using korvalith::test::RigOptions;
using korvalith::world::ClientStatus;
namespace connection = korvalith::client::connection;

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_AttemptFromWaitOverToHandshaked(benchmark::State& state) {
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
    state.PauseTiming();
    // Closed and not reconnecting, so the attempt below starts from rest.
    rig.send(korvalith::core::REQUEST_DISCONNECT, std::string("bench"));
    const bool closed = rig.wait_status(ClientStatus::disconnected, 10, 0,
                                        [](const korvalith::world::Connection& c) {
                                          return c.info.value("reason", korvalith::Json()) == "bench";
                                        })
                            .has_value();
    while (rig.main_loop_queue().get(0.0)) {}
    rig.clear_records();
    state.ResumeTiming();
    if (!closed) {
      state.SkipWithError("the connection did not close");
      break;
    }
    const double start = korvalith::monotonic();
    rig.send(connection::Client::WAIT_OVER);
    auto found = rig.wait_status(ClientStatus::handshaked, 10);
    if (!found) {
      state.SkipWithError("attempt did not reach the hand-shake");
      break;
    }
    total.push_back(found->at - start);
    double at[5] = {};
    for (const auto& seen : rig.statuses()) at[static_cast<int>(seen.connection.status)] = seen.at;
    discovery.push_back(at[static_cast<int>(ClientStatus::connecting)] -
                        at[static_cast<int>(ClientStatus::service_discovery)]);
    connect.push_back(at[static_cast<int>(ClientStatus::connected)] -
                      at[static_cast<int>(ClientStatus::connecting)]);
    handshake.push_back(at[static_cast<int>(ClientStatus::handshaked)] -
                        at[static_cast<int>(ClientStatus::connected)]);
  }
  state.counters["p50_ms"] = percentile(total, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(total, 0.99) * 1e3;
  state.counters["discovery_p50_ms"] = percentile(discovery, 0.50) * 1e3;
  state.counters["connect_p50_ms"] = percentile(connect, 0.50) * 1e3;
  state.counters["handshake_p50_ms"] = percentile(handshake, 0.50) * 1e3;
}
BENCHMARK(BM_AttemptFromWaitOverToHandshaked)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The korvalith program connected and idle (heartbeats only) for two seconds.
void BM_ClientMemoryConnectedIdle(benchmark::State& state, const korvalith::bench::fs::path& program) {
  korvalith::dev_service::DevService service;
  service.start();
  korvalith::bench::ClientProgram client(program, service);
  if (!client.wait_authenticated(30)) {
    state.SkipWithError(("no hand-shake: " + client.output()).c_str());
    return;
  }
  korvalith::bench::MemorySample memory;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    memory = korvalith::bench::sample_memory(client.pid());
  }
  client.stop();
  state.counters["rss_mib"] = static_cast<double>(memory.rss_kib) / 1024;
  state.counters["private_mib"] = static_cast<double>(memory.private_kib) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  return korvalith::bench::run_for_each_program(argc, argv, "BM_ClientMemoryConnectedIdle",
                                                BM_ClientMemoryConnectedIdle);
}
