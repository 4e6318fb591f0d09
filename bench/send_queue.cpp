// Send-queue throughput: add + get on one thread, and one producer beside a consumer that waits
// and takes as the writing thread does.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "korvalith/client/transport/send_queue.hpp"

namespace {

using korvalith::Json;
namespace transport = korvalith::client::transport;

const char* type_of(std::int64_t i) {
  switch (i % 8) {
    case 0: return "HEARTBEAT";
    case 1: return "list.printers";
    case 2: return "other.type";
    default: return "printjob.status";
  }
}

void BM_AddGetSingleThread(benchmark::State& state) {
  auto queue = transport::make_server_send_queue();
  const Json payload = {{"id", 1}, {"status", "done"}};
  std::int64_t i = 0;
  for (auto _ : state) {
    queue->add(transport::ServerMessagePayload(type_of(i++), payload));
    benchmark::DoNotOptimize(queue->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGetSingleThread);

void BM_AddGetBatched(benchmark::State& state) {
  auto queue = transport::make_server_send_queue();
  const Json payload = {{"id", 1}, {"status", "done"}};
  const std::int64_t batch = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) queue->add(transport::ServerMessagePayload(type_of(i), payload));
    while (queue->have_stuff_to_do()) benchmark::DoNotOptimize(queue->get());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AddGetBatched)->Arg(64)->Arg(1024);

// One producer (the benchmark thread) and one consumer that, as the writing thread, waits in
// wait_for_work and then takes all that waits.
void BM_ProducerAndConsumer(benchmark::State& state) {
  auto queue = transport::make_server_send_queue();
  std::atomic<std::int64_t> consumed{0};
  std::thread consumer([&] {
    while (true) {
      try {
        queue->wait_for_work();
        while (queue->have_stuff_to_do()) {
          auto got = queue->get();
          consumed.fetch_add(1 + static_cast<std::int64_t>(got.discarded.size()), std::memory_order_relaxed);
        }
      } catch (const transport::QueueShutdown&) {
        return;  // shut down while waiting
      } catch (const korvalith::RuntimeError&) {
        if (queue->is_shutdown()) return;  // shut down between the wait and a take
        throw;
      }
    }
  });
  const Json payload = {{"id", 1}, {"status", "done"}};
  std::int64_t produced = 0;
  for (auto _ : state) {
    queue->add(transport::ServerMessagePayload("printjob.status", payload));
    ++produced;
  }
  while (consumed.load() < produced) std::this_thread::yield();
  queue->shutdown("benchmark over");
  consumer.join();
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_ProducerAndConsumer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
