// The writing thread to a loopback TLS peer: frames and bytes per second beside a raw send loop
// of the same framed bytes on the same kind of socket, and the latency from add() to the bytes
// having arrived at the peer.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/util/clocks.hpp"

namespace {

using korvalith::Json;
using korvalith::monotonic;
namespace transport = korvalith::client::transport;
using korvalith::test::TlsServer;

constexpr int BATCH = 256;

Json status_payload(int i) {
  return {{"id", i}, {"status", "printing"}, {"message", std::string(150, 'm')}};
}

std::size_t frame_size(const Json& payload) {
  transport::Frame frame = transport::frame_message("printjob.status", payload);
  return frame.header.size() + frame.body.size();
}

// A peer that reads everything and counts the bytes.
struct Rig {
  transport::transport_test::Pki pki;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  TlsServer server{pki.good, TlsServer::Script([counter = received](TlsServer::Peer& peer) {
                     while (!peer.stopping() && !peer.ended()) {
                       auto bytes = peer.read_some(1 << 20, 0.2);
                       counter->fetch_add(bytes.size(), std::memory_order_release);
                     }
                   })};
  std::shared_ptr<korvalith::net::TlsSocket> sock =
      transport::create_socket("127.0.0.1", server.port(), std::nullopt, pki.trusting(), 5).socket;

  void wait_for(std::uint64_t total) const {
    while (received->load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
};

// The writer as the agent starts it, on a socket left non-blocking as the listening side leaves it.
struct RunningWriter {
  Rig& rig;
  transport::transport_test::Harness harness;
  std::shared_ptr<korvalith::EventFlag> closed = std::make_shared<korvalith::EventFlag>();
  std::shared_ptr<transport::PriorityQueue> queue = transport::make_server_send_queue();
  std::thread thread;

  explicit RunningWriter(Rig& r) : rig(r) {
    rig.sock->set_blocking(false);
    thread = std::thread(transport::writer, rig.sock, closed, queue, "bench", harness.mailbox("sender-mailbox-bench"),
                         transport::ProtocolLogFunction(transport::noop_protocol_log_writer));
  }
  ~RunningWriter() {
    closed->set();
    rig.sock->close();
    queue->shutdown("benchmark over");
    thread.join();
  }
};

void BM_WriterThroughput(benchmark::State& state) {
  Rig rig;
  RunningWriter writer(rig);
  std::vector<Json> payloads;
  std::size_t batch_bytes = 0;
  for (int i = 0; i < BATCH; ++i) {
    payloads.push_back(status_payload(i));
    batch_bytes += frame_size(payloads.back());
  }
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (const Json& payload : payloads) writer.queue->add(transport::ServerMessagePayload("printjob.status", payload));
    target += batch_bytes;
    rig.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(target));
}
BENCHMARK(BM_WriterThroughput)->UseRealTime();

void BM_RawSendLoop(benchmark::State& state) {
  Rig rig;
  std::vector<transport::Bytes> frames;
  std::size_t batch_bytes = 0;
  for (int i = 0; i < BATCH; ++i) {
    transport::Frame frame = transport::frame_message("printjob.status", status_payload(i));
    transport::Bytes bytes = frame.header;
    bytes.insert(bytes.end(), frame.body.begin(), frame.body.end());
    batch_bytes += bytes.size();
    frames.push_back(std::move(bytes));
  }
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (const auto& bytes : frames) rig.sock->send_all(bytes);
    target += batch_bytes;
    rig.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(target));
  rig.sock->close();
}
BENCHMARK(BM_RawSendLoop)->UseRealTime();

void BM_AddToArrivalLatency(benchmark::State& state) {
  Rig rig;
  RunningWriter writer(rig);
  const Json payload = status_payload(1);
  const std::size_t bytes = frame_size(payload);
  std::vector<double> latencies;
  std::uint64_t target = 0;
  for (auto _ : state) {
    const double start = monotonic();
    writer.queue->add(transport::ServerMessagePayload("printjob.status", payload));
    target += bytes;
    rig.wait_for(target);
    latencies.push_back(monotonic() - start);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
}
BENCHMARK(BM_AddToArrivalLatency)->UseRealTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
