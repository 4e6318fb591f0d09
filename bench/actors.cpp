// Message latency of the agent framework: a round trip between two agents, and how late a delayed
// message arrives after its delay. Figures are reported as p50/p99 counters in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "korvalith/actors/actors.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/event_flag.hpp"

namespace {

using korvalith::Payload;
using korvalith::payload_as;

// Measures two latencies through the actor system, with the benchmark thread driving and the
// agents timing. Each benchmark spawns its agents, sends "start" with a count and blocks on the
// EventFlag until that many samples are recorded. Timestamps travel as message payloads, so the
// receiver needs no stored send time. Agent and benchmark share one Samples, which gathers the
// values of all iterations and is reported once, after the system is stopped.
struct Samples {
  std::vector<double> seconds;
  void report(benchmark::State& state) {
    // With no samples, size() - 1 would wrap around and back() would be undefined.
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    // Picks an existing sample by rounding the index down, without interpolation: for 200 samples,
    // q = 0.99 gives 0.99 * 199 = 197.01, so index 197.
    auto at = [this](double q) {
      return seconds[static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1))] * 1e6;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = seconds.back() * 1e6;
  }
};

// Answers every "ping" to its sender.
class Echo : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "echo";
  void before() override { back_ = channel("pinger"); }
  void receive(const std::string& event, const Payload& payload) override {
    if (event == "ping") back_.send("pong", payload);
  }

 private:
  korvalith::actors::Channel back_;
};

// Runs `rounds` ping-pongs with Echo on "start" and records each round trip.
class Pinger : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "pinger";
  Pinger(std::shared_ptr<Samples> samples, std::shared_ptr<korvalith::EventFlag> done)
      : samples_(std::move(samples)), done_(std::move(done)) {}
  void before() override { echo_ = channel(Echo::name); }
  void receive(const std::string& event, const Payload& payload) override {
    if (event == "start") {
      left_ = payload_as<int>(payload);
      echo_.send("ping", korvalith::monotonic());
    } else if (event == "pong") {
      // Echo returns the payload as it came, so this subtracts the ping's own send time, read from
      // the same clock.
      samples_->seconds.push_back(korvalith::monotonic() - payload_as<double>(payload));
      // The "start" branch sent the first ping, so a count of 1000 gives 1000 samples: 999 pongs
      // send another ping and the last sets the flag.
      if (--left_ > 0) {
        echo_.send("ping", korvalith::monotonic());
      } else {
        done_->set();
      }
    }
  }

 private:
  std::shared_ptr<Samples> samples_;
  std::shared_ptr<korvalith::EventFlag> done_;
  korvalith::actors::Channel echo_;
  int left_ = 0;
};

void BM_RoundTripBetweenTwoAgents(benchmark::State& state) {
  constexpr int ROUNDS = 1000;
  auto samples = std::make_shared<Samples>();
  auto done = std::make_shared<korvalith::EventFlag>();
  korvalith::actors::ActorSystem system;
  system.spawn<Echo>();
  system.spawn<Pinger>(samples, done);
  system.start();
  auto pinger = system.channel(Pinger::name);
  for (auto _ : state) {
    // Must come before the send: a flag still set from the previous iteration would end the wait
    // at once, and clearing later could erase this iteration's signal.
    done->clear();
    pinger.send("start", ROUNDS);
    done->wait();
  }
  system.stop();
  state.SetItemsProcessed(state.iterations() * ROUNDS);
  samples->report(state);
}
BENCHMARK(BM_RoundTripBetweenTwoAgents)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sends itself `count` delayed messages one after the other and records how late each came.
class Sleeper : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "sleeper";
  Sleeper(std::shared_ptr<Samples> samples, std::shared_ptr<korvalith::EventFlag> done, double delay)
      : samples_(std::move(samples)), done_(std::move(done)), delay_(delay) {}
  void receive(const std::string& event, const Payload& payload) override {
    if (event == "start") {
      left_ = payload_as<int>(payload);
      // The payload is the moment the message is due, not when it was sent, so "due" records only
      // the lateness beyond the delay.
      send_self("due", korvalith::monotonic() + delay_, delay_);
    } else if (event == "due") {
      samples_->seconds.push_back(korvalith::monotonic() - payload_as<double>(payload));
      if (--left_ > 0) {
        send_self("due", korvalith::monotonic() + delay_, delay_);
      } else {
        done_->set();
      }
    }
  }

 private:
  std::shared_ptr<Samples> samples_;
  std::shared_ptr<korvalith::EventFlag> done_;
  double delay_;
  int left_ = 0;
};

void BM_DelayedMessageLateness(benchmark::State& state) {
  constexpr int COUNT = 100;
  const double delay = static_cast<double>(state.range(0)) / 1000.0;
  auto samples = std::make_shared<Samples>();
  auto done = std::make_shared<korvalith::EventFlag>();
  korvalith::actors::ActorSystem system;
  system.spawn<Sleeper>(samples, done, delay);
  system.start();
  for (auto _ : state) {
    done->clear();
    system.channel(Sleeper::name).send("start", COUNT);
    done->wait();
  }
  system.stop();
  samples->report(state);
}
// The argument is the delay in milliseconds. Messages run one after another, so at 10 an iteration
// takes about 100 * 10 ms = 1 s, and two iterations give 200 samples.
BENCHMARK(BM_DelayedMessageLateness)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
