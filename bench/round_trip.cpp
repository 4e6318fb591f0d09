// A server request answered through the agents: the benchmark plays the server (loopback TLS,
// framed messages, the hand-shake; the development service serves only discovery and the
// credentials check), sends "discover.systemInfo" and times each "list.systemInfo" answer, in
// batches of 300 in a row; it spins for the answers, so its own wake-ups are in neither client's
// figures. In the same run, from the same server, a minimal one-thread client of
// the same protocol answers the same request as the baseline; batches alternate between the two.
// Prints p50/p99 of both and the ratio of the p50s beside the goal, and the client's CPU time per
// request (all its threads, from /proc), which shows a change of a few microseconds that the
// latencies of a busy machine hide.
// KORVALITH_PROGRAMS measures several builds in one run (see client_program.hpp).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "client_program.hpp"
#include "dev_service/frames.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/world/system_info.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace korvalith::bench;
using korvalith::Json;
using korvalith::test::TlsServer;
using Clock = std::chrono::steady_clock;

constexpr double GOAL_RATIO = 0.8;
constexpr int IN_A_ROW = 300;
constexpr int WARM_UP = 30;
constexpr int ROUNDS = 5;

std::uint32_t body_length(const std::uint8_t* header) {
  return (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
         (std::uint32_t{header[4]} << 8) | std::uint32_t{header[5]};
}

// The type of a frame body as this protocol writes it: {"type":"...", first.
std::string body_type(const std::string& body) {
  constexpr std::string_view prefix = R"({"type":")";
  if (body.compare(0, prefix.size(), prefix) != 0) return {};
  return body.substr(prefix.size(), body.find('"', prefix.size()) - prefix.size());
}

// The server's side: every accepted connection is handshaken, kept alive with heartbeats and
// asked for the system information in batches on demand.
class RoundTripServer {
 public:
  struct Connection {
    std::mutex mutex;
    std::condition_variable changed;
    bool handshaked = false;
    bool stop = false;
    int requested = 0;
    std::vector<double> latencies;  // seconds, of the last batch
  };

  // `cpu`: the one its connections are served on.
  RoundTripServer(const korvalith::dev_service::DevService& service, std::optional<int> cpu)
      : cpu_(cpu),
        certificate_{service.server_cert_file(),
                     fs::path(service.server_cert_file()).replace_extension(".key")},
        server_(certificate_, TlsServer::Options{.mode = TlsServer::Mode::script,
                                                 .script = [this](TlsServer::Peer& peer) { serve(peer); },
                                                 .busy = true}) {}

  ~RoundTripServer() {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      std::lock_guard inner(connection->mutex);
      connection->stop = true;
      connection->changed.notify_all();
    }
  }

  int port() const { return server_.port(); }

  // The n-th connection accepted (0 first) once it is handshaken; null on time-out.
  std::shared_ptr<Connection> wait_handshaked(std::size_t n, double timeout) {
    std::shared_ptr<Connection> connection;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                             [&] { return connections_.size() > n; }))
        return nullptr;
      connection = connections_[n];
    }
    std::unique_lock lock(connection->mutex);
    if (!connection->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                      [&] { return connection->handshaked; }))
      return nullptr;
    return connection;
  }

  // Times n requests in a row on the connection; empty when it ended first.
  static std::vector<double> batch(Connection& connection, int n) {
    std::unique_lock lock(connection.mutex);
    connection.latencies.clear();
    connection.requested = n;
    connection.changed.notify_all();
    connection.changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return connection.requested == 0 || connection.stop; });
    return connection.latencies;
  }

  static void end(Connection& connection) {
    std::lock_guard lock(connection.mutex);
    connection.stop = true;
    connection.changed.notify_all();
  }

 private:
  static bool read_frame(TlsServer::Peer& peer, std::string& body) {
    const auto header = peer.read_exact(8, 10);
    if (header.size() != 8) return false;
    const std::uint32_t length = body_length(header.data());
    const auto bytes = peer.read_exact(length, 10);
    if (bytes.size() != length) return false;
    body.assign(bytes.begin(), bytes.end());
    return true;
  }

  // Reads until a frame of that type (heartbeats come in between); false when the stream ended.
  static bool read_until(TlsServer::Peer& peer, const std::string& type, std::string& body) {
    while (read_frame(peer, body))
      if (body_type(body) == type) return true;
    return false;
  }

  void serve(TlsServer::Peer& peer) {
    if (cpu_) pin_thread(0, *cpu_);
    auto connection = std::make_shared<Connection>();
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
    changed_.notify_all();
    std::string body;
    peer.write(korvalith::dev_service::encode_frame("authentication", Json::object()));
    if (!read_until(peer, "authenticate", body)) return;
    peer.write(korvalith::dev_service::encode_frame(
        "authenticate.response", Json{{"success", true}, {"accountId", 4711}, {"id", 42}}));
    {
      std::lock_guard lock(connection->mutex);
      connection->handshaked = true;
    }
    connection->changed.notify_all();

    const std::string request = korvalith::dev_service::encode_frame("discover.systemInfo", Json::object());
    const std::string heartbeat = korvalith::dev_service::encode_frame("HEARTBEAT", Json::array());
    for (;;) {
      int n = 0;
      {
        std::unique_lock lock(connection->mutex);
        // Between batches the server keeps the connection alive as a server would.
        if (!connection->changed.wait_for(lock, std::chrono::seconds(1),
                                          [&] { return connection->requested > 0 || connection->stop; })) {
          lock.unlock();
          if (peer.ended() || peer.stopping()) return;
          peer.write(heartbeat);
          continue;
        }
        if (connection->stop || peer.ended() || peer.stopping()) return;
        n = connection->requested;
      }
      std::vector<double> latencies;
      latencies.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        peer.write(request);
        if (!read_until(peer, "list.systemInfo", body)) break;
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      {
        std::lock_guard lock(connection->mutex);
        connection->latencies = std::move(latencies);
        connection->requested = 0;
      }
      connection->changed.notify_all();
    }
  }

  std::optional<int> cpu_;
  korvalith::dev_service::IssuedCertificate certificate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
  TlsServer server_;  // last: its threads stop before the rest goes
};

// The baseline: one thread, blocking OpenSSL, its own framing. It answers "authentication" and
// "discover.systemInfo" and keeps the system information it gathered once at the start.
class MinimalClient {
 public:
  MinimalClient(int port, const fs::path& ca_file)
      : info_(korvalith::world::system_info_to_ast(korvalith::main::get_system_info())) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    thread_ = std::thread([this] { run(); });
  }
  int tid() const { return tid_.load(); }

  // Its thread's time on a CPU so far.
  std::uint64_t cpu_ns() const {
    return thread_cpu_ns(fs::path("/proc/self/task") / std::to_string(tid_.load()));
  }

  ~MinimalClient() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

 private:
  bool read_exact(char* out, std::size_t n) {
    while (n > 0) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, out, n, &got) != 1) return false;
      out += got;
      n -= got;
    }
    return true;
  }

  void send(const std::string& type, const Json& payload) {
    const std::string body = Json{{"type", type}, {"payload", payload}}.dump(-1, ' ', true);
    std::string frame = {'{', '('};
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
    frame += ")}";
    frame += body;
    std::size_t written = 0;
    SSL_write_ex(ssl_, frame.data(), frame.size(), &written);
  }

  void run() {
    tid_ = static_cast<int>(::gettid());
    std::string body;
    char header[8];
    while (read_exact(header, sizeof header)) {
      body.resize(body_length(reinterpret_cast<const std::uint8_t*>(header)));
      if (!read_exact(body.data(), body.size())) break;
      const Json message = Json::parse(body);
      const std::string& type = message["type"].get_ref<const std::string&>();
      if (type == "discover.systemInfo") {
        send("list.systemInfo", info_);
      } else if (type == "authentication") {
        send("authenticate", Json{{"email", "dev@korvalith.example"}, {"clientKey", "dev-client-key"}});
      }
    }
  }

  std::atomic<int> tid_{0};
  Json info_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::thread thread_;
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

void BM_SystemInfoRoundTrip(benchmark::State& state, const fs::path& program) {
  korvalith::dev_service::DevService service;
  service.start();
  // The server on one CPU, each client on another, the same for both: where the scheduler puts
  // the threads otherwise changes the figures more than the clients differ.
  const auto cpus = two_cpus();
  RoundTripServer server(service, cpus ? std::optional<int>(cpus->first) : std::nullopt);
  service.set_discovery_target("127.0.0.1", server.port());
  ClientProgram client(program, service);
  auto client_connection = server.wait_handshaked(0, 30);
  MinimalClient baseline(server.port(), service.ca_file());
  auto baseline_connection = server.wait_handshaked(1, 30);
  if (!client_connection || !baseline_connection) {
    state.SkipWithError(("no hand-shake: " + client.output()).c_str());
    return;
  }
  if (cpus && !(pin_threads(client.pid(), cpus->second) && pin_thread(baseline.tid(), cpus->second))) {
    state.SkipWithError("cannot bind the clients to a CPU");
    return;
  }
  // Past the start's own work (the account stored, the first process statistics).
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> client_p50, client_p99, baseline_p50, baseline_p99, client_cpu, baseline_cpu;
  // The two threads that worked most in the last round, with their CPU time per request.
  std::vector<std::pair<double, std::string>> busiest;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      RoundTripServer::batch(*baseline_connection, WARM_UP);
      const std::uint64_t baseline_before = baseline.cpu_ns();
      const auto b = RoundTripServer::batch(*baseline_connection, IN_A_ROW);
      baseline_cpu.push_back(static_cast<double>(baseline.cpu_ns() - baseline_before) * 1e-9 / IN_A_ROW);
      RoundTripServer::batch(*client_connection, WARM_UP);
      const auto before = sample_threads(client.pid());
      const auto c = RoundTripServer::batch(*client_connection, IN_A_ROW);
      const auto after = sample_threads(client.pid());
      if (b.size() != IN_A_ROW || c.size() != IN_A_ROW) {
        state.SkipWithError("a connection ended during a batch");
        return;
      }
      double total_ns = 0;
      busiest.clear();
      for (const auto& [tid, sample] : after) {
        const auto earlier = before.find(tid);
        const std::uint64_t start = earlier == before.end() ? 0 : earlier->second.cpu_ns;
        const double per_request = static_cast<double>(sample.cpu_ns - start) / IN_A_ROW;
        total_ns += per_request;
        busiest.emplace_back(per_request, sample.name);
      }
      std::sort(busiest.rbegin(), busiest.rend());
      if (busiest.size() > 2) busiest.resize(2);
      client_cpu.push_back(total_ns * 1e-9);
      baseline_p50.push_back(percentile(b, 0.5));
      baseline_p99.push_back(percentile(b, 0.99));
      client_p50.push_back(percentile(c, 0.5));
      client_p99.push_back(percentile(c, 0.99));
    }
  }
  client.stop();
  RoundTripServer::end(*client_connection);
  RoundTripServer::end(*baseline_connection);

  const double ratio = median(client_p50) / median(baseline_p50);
  std::printf("\n%s: %d rounds of %d in a row (median of the rounds' figures)\n", program.string().c_str(),
              ROUNDS, IN_A_ROW);
  std::printf("  one-thread client  p50 %7.1f us  p99 %7.1f us  CPU %5.1f us per request\n",
              median(baseline_p50) * 1e6, median(baseline_p99) * 1e6, median(baseline_cpu) * 1e6);
  std::printf("  korvalith          p50 %7.1f us  p99 %7.1f us  CPU %5.1f us per request (busiest:",
              median(client_p50) * 1e6, median(client_p99) * 1e6, median(client_cpu) * 1e6);
  for (const auto& [ns, name] : busiest) std::printf(" %s %.1f us", name.c_str(), ns * 1e-3);
  std::printf(")\n");
  std::printf("  ratio of p50s %.2f (goal at most %.2f); per round:", ratio, GOAL_RATIO);
  for (std::size_t i = 0; i < client_p50.size(); ++i) std::printf(" %.2f", client_p50[i] / baseline_p50[i]);
  std::printf("\n\n");
  std::fflush(stdout);

  state.counters["p50_us"] = median(client_p50) * 1e6;
  state.counters["p99_us"] = median(client_p99) * 1e6;
  state.counters["cpu_per_request_us"] = median(client_cpu) * 1e6;
  state.counters["baseline_p50_us"] = median(baseline_p50) * 1e6;
  state.counters["baseline_p99_us"] = median(baseline_p99) * 1e6;
  state.counters["baseline_cpu_per_request_us"] = median(baseline_cpu) * 1e6;
  state.counters["ratio_p50"] = ratio;
  state.counters["goal_ratio"] = GOAL_RATIO;
}

}  // namespace

int main(int argc, char** argv) {
  return korvalith::bench::run_for_each_program(argc, argv, "BM_SystemInfoRoundTrip", BM_SystemInfoRoundTrip);
}
