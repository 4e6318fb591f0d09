// The writer to a loopback TLS peer beside a raw SSL_write loop of the same framed bytes,
// measured in the same run: one batch through each, in turn, per iteration, so both meet the same
// machine load. The writer's figure includes framing, as the goal does (writer ratio >= 0.8 of the
// raw loop at every body size). Also the latency from add() to the bytes having arrived at the
// peer, beside its goal (p99 under 1 ms at 186 B). The processor time each side spent per MB
// shows whether a ratio below the goal is work or waiting: the writer's includes the adds. Both
// peers run on one CPU, the raw loop, the adds and the writing thread on another.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/transport/transport_fixture.hpp"
#include "cpus.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/util/clocks.hpp"

namespace {

using korvalith::Json;
using korvalith::monotonic;
namespace transport = korvalith::client::transport;
using korvalith::test::TlsServer;

constexpr double WRITER_RATIO_GOAL = 0.8;
constexpr double LATENCY_P99_GOAL_US = 1000;

// A "printjob.status" message whose whole frame is `frame_bytes` long (for ids of one digit; a
// few bytes more for longer ids). 186 B is a short status.
Json status_payload(int i, std::size_t frame_bytes) {
  constexpr std::size_t around_the_text = 86;  // header, type, keys and the id
  return {{"id", i}, {"status", "printing"}, {"message", std::string(frame_bytes - around_the_text, 'm')}};
}

transport::Bytes framed(const Json& payload) {
  transport::Frame frame = transport::frame_message("printjob.status", payload);
  transport::Bytes bytes = frame.header;
  bytes.insert(bytes.end(), frame.body.begin(), frame.body.end());
  return bytes;
}

// A peer that reads everything into one reused buffer and counts the bytes; on `cpu` when given.
struct CountingPeer {
  korvalith::test::Pki& pki;
  std::optional<int> cpu;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  TlsServer server{pki.good, TlsServer::Script([counter = received, cpu = cpu](TlsServer::Peer& peer) {
                     if (cpu) korvalith::bench::pin_thread(0, *cpu);
                     std::vector<std::uint8_t> buffer(1 << 16);
                     while (!peer.stopping() && !peer.ended()) {
                       const std::size_t got = peer.read_into(buffer, 0.2);
                       if (got == 0) continue;
                       counter->fetch_add(got, std::memory_order_release);
                       counter->notify_all();
                     }
                   })};

  // Sleeps rather than spins, so that a batch's wait takes no processor time from the threads
  // measured; batches are long enough for the one wake-up at the end not to count.
  void wait_for(std::uint64_t total) const {
    for (std::uint64_t now = received->load(std::memory_order_acquire); now < total;
         now = received->load(std::memory_order_acquire)) {
      received->wait(now, std::memory_order_acquire);
    }
  }
  // Spins, for the latency of one message, where a wake-up would be most of the figure.
  void spin_for(std::uint64_t total) const {
    while (received->load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
};

// The baseline: a blocking socket and a plain SSL_write loop, nothing of ours in between.
struct RawSslClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  korvalith::net::TcpSocket tcp;

  RawSslClient(const korvalith::test::Pki& pki, int port, bool nodelay) {
    tcp.set_nodelay(nodelay);
    tcp.set_timeout(5);
    tcp.connect("127.0.0.1", port);
    ::fcntl(tcp.fileno(), F_SETFL, ::fcntl(tcp.fileno(), F_GETFL) & ~O_NONBLOCK);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, pki.ca.ca_file().c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    tcp.set_timeout(std::nullopt);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.fileno());
    if (SSL_connect(ssl) != 1) throw std::runtime_error("raw TLS hand-shake failed");
  }
  ~RawSslClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void write(const transport::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written) != 1) {
        throw std::runtime_error("raw SSL_write failed");
      }
      done += written;
    }
  }
};

// The writer as the agent starts it, on a socket left non-blocking as the listening side leaves
// it; messages go in through add() as the agent's do, so a send may happen on the adding thread.
struct RunningWriter {
  std::shared_ptr<korvalith::net::TlsSocket> sock;
  korvalith::test::Harness harness;
  std::shared_ptr<korvalith::EventFlag> closed = std::make_shared<korvalith::EventFlag>();
  std::shared_ptr<transport::PriorityQueue> queue = transport::make_server_send_queue();
  std::unique_ptr<transport::ServerWriter> writer;
  std::thread thread;

  RunningWriter(const korvalith::test::Pki& pki, int port)
      : sock(transport::create_socket("127.0.0.1", port, std::nullopt, pki.trusting(), 5).socket) {
    sock->set_blocking(false);
    writer = std::make_unique<transport::ServerWriter>(
        sock, closed, queue, "bench", 10.0, harness.mailbox("sender-mailbox-bench"),
        transport::ProtocolLogFunction(transport::noop_protocol_log_writer), 10.0);
    thread = std::thread([this] { writer->run(); });
  }
  ~RunningWriter() {
    closed->set();
    sock->close();
    queue->shutdown("benchmark over");
    thread.join();
  }
  void add(transport::ServerMessagePayload item) { writer->add(std::move(item)); }
};

// Arg: frame size in bytes; a batch is about 8 MB (at least 4 frames, at most 4096).
void BM_WriterBesideRawLoop(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int batch = static_cast<int>(std::clamp<std::size_t>((8u << 20) / size, 4, 4096));
  korvalith::test::Pki pki;
  // Both peers on one CPU; the raw loop, the adds and the writing thread on another.
  const auto cpus = korvalith::bench::two_cpus();
  const std::optional<int> peer_cpu = cpus ? std::optional<int>(cpus->second) : std::nullopt;
  CountingPeer raw_peer{pki, peer_cpu};
  CountingPeer writer_peer{pki, peer_cpu};
  RawSslClient raw(pki, raw_peer.server.port(), true);  // TCP_NODELAY, as the client connects
  RunningWriter writer(pki, writer_peer.server.port());
  const korvalith::bench::KeptAffinity kept;
  if (cpus && !(korvalith::bench::pin_thread(0, cpus->first) &&
                korvalith::bench::pin_thread(writer.thread, cpus->first))) {
    state.SkipWithError("cannot bind the threads to a CPU");
    return;
  }

  // The producer's copies of a batch are made before the clock; freed by the writing thread, a
  // batch of 1 MB bodies would hand its pages back to the system and the next batch would fault
  // them in again, a cost of the fixture's allocation pattern charged to the writer (about 0.1 of
  // the ratio at 1 MB). Freed memory is kept for reuse, for both sides alike.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);

  std::vector<Json> payloads;
  std::vector<transport::Bytes> frames;
  std::uint64_t batch_bytes = 0;
  for (int i = 0; i < batch; ++i) {
    payloads.push_back(status_payload(i, size));
    frames.push_back(framed(payloads.back()));
    batch_bytes += frames.back().size();
  }
  std::uint64_t raw_target = 0;
  std::uint64_t writer_target = 0;
  double raw_seconds = 0;
  double writer_seconds = 0;
  std::vector<transport::ServerMessagePayload> items;
  clockid_t writer_clock;
  if (pthread_getcpuclockid(writer.thread.native_handle(), &writer_clock) != 0)
    throw std::runtime_error("no clock");
  const auto cpu_seconds = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  double raw_cpu = 0;
  double writer_cpu = 0;
  for (auto _ : state) {
    // The queue items are made before the clock starts: the payload copies are the producer's.
    items.clear();
    for (const Json& payload : payloads) items.emplace_back("printjob.status", payload);

    const double start = monotonic();
    const double writer_cpu_start = cpu_seconds(writer_clock) + cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto& item : items) writer.add(std::move(item));
    writer_target += batch_bytes;
    writer_peer.wait_for(writer_target);
    const double middle = monotonic();
    const double raw_cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    writer_cpu += cpu_seconds(writer_clock) + raw_cpu_start - writer_cpu_start;
    for (const auto& bytes : frames) raw.write(bytes);
    raw_target += batch_bytes;
    raw_peer.wait_for(raw_target);
    raw_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - raw_cpu_start;
    const double end = monotonic();
    writer_seconds += middle - start;
    raw_seconds += end - middle;
    state.SetIterationTime(end - start);
  }
  const double mb = 1e-6 * static_cast<double>(writer_target);
  state.counters["frame_B"] = static_cast<double>(frames.front().size());
  state.counters["writer_MBps"] = mb / writer_seconds;
  state.counters["raw_MBps"] = mb / raw_seconds;
  state.counters["writer_ratio"] = raw_seconds / writer_seconds;
  state.counters["writer_cpu_us_per_MB"] = 1e6 * writer_cpu / mb;
  state.counters["raw_cpu_us_per_MB"] = 1e6 * raw_cpu / mb;
  state.counters["ratio_goal"] = WRITER_RATIO_GOAL;
}
BENCHMARK(BM_WriterBesideRawLoop)->Arg(186)->Arg(10 * 1024)->Arg(1024 * 1024)->UseManualTime()->MinTime(2);

void BM_AddToArrivalLatency(benchmark::State& state) {
  korvalith::test::Pki pki;
  CountingPeer peer{pki};
  RunningWriter writer(pki, peer.server.port());
  const Json payload = status_payload(1, 186);
  const std::size_t bytes = framed(payload).size();
  std::vector<double> latencies;
  std::uint64_t target = 0;
  for (auto _ : state) {
    transport::ServerMessagePayload item("printjob.status", payload);
    const double start = monotonic();
    writer.add(std::move(item));
    target += bytes;
    peer.spin_for(target);
    latencies.push_back(monotonic() - start);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["frame_B"] = static_cast<double>(bytes);
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
  state.counters["p99_goal_us"] = LATENCY_P99_GOAL_US;
}
BENCHMARK(BM_AddToArrivalLatency)->UseRealTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
