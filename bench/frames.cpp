// Framing cost beside the JSON work it wraps: frame_message + read_message of one message, and
// plain nlohmann dump + parse of the same value, at a ~200-byte "printjob.status", a ~10 KB and a
// ~1 MB body. After the run it prints, per size, the framing ratio beside its goal.
//
// Repetitions run interleaved (the two measurements of a size take turns), and the ratio is one
// of medians of CPU time, so a busy machine shifts both sides alike.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvalith/client/transport/frames.hpp"

namespace {

using korvalith::Json;
namespace transport = korvalith::client::transport;

constexpr double GOAL = 1.10;
constexpr std::int64_t SIZES[] = {200, 10 * 1000, 1000 * 1000};

Json status_payload() {
  Json payload = Json::object();
  payload["id"] = 1234567;
  payload["status"] = "printing";
  payload["message"] =
      "Page 3 of 12 sent to \xe2\x80\x9cOffice Laser\xe2\x80\x9d; tray 2, duplex, 600 dpi, "
      "toner 41%, queue position 1 of 3";
  return payload;
}

// One printer as a listing reports it: texts (some with non-ASCII), numbers, flags and nesting.
Json printer(int i) {
  Json entry = Json::object();
  entry["name"] = "Office Laser \xe2\x80\x9c" + std::to_string(i) + "\xe2\x80\x9d";
  entry["location"] = "Building 2/Room " + std::to_string(100 + i % 50) + ", next to the kitchen";
  entry["status"] = i % 3 == 0 ? "idle" : "printing";
  entry["jobs"] = i % 7;
  entry["toner"] = 0.41 + (i % 10) / 100.0;
  entry["capabilities"] = {{"duplex", true}, {"color", i % 2 == 0}, {"dpi", {300, 600, 1200}}};
  entry["driver"] = "Generic PCL 6 printer driver, version 4.2." + std::to_string(i % 13);
  return entry;
}

// The payload whose framed body has about `size` bytes.
Json payload_of(std::int64_t size) {
  if (size <= 200) return status_payload();
  const auto per_printer = static_cast<std::int64_t>(printer(0).dump(-1, ' ', true).size()) + 1;
  Json printers = Json::array();
  for (std::int64_t i = 0; i < size / per_printer; ++i) printers.push_back(printer(static_cast<int>(i)));
  return printers;
}

void BM_FrameAndRead(benchmark::State& state) {
  const Json payload = payload_of(state.range(0));
  std::size_t body_size = 0;
  for (auto _ : state) {
    transport::Frame frame = transport::frame_message("printjob.status", payload);
    body_size = transport::read_header(frame.header);
    transport::DecodedMessage decoded = transport::read_message(std::move(frame.body));
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["body_bytes"] = static_cast<double>(body_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void BM_PlainDumpAndParse(benchmark::State& state) {
  Json message = Json::object();
  message["type"] = "printjob.status";
  message["payload"] = payload_of(state.range(0));
  std::size_t body_size = 0;
  for (auto _ : state) {
    std::string text = message.dump(-1, ' ', true);
    Json back = Json::parse(text);
    benchmark::DoNotOptimize(back);
    body_size = text.size();
  }
  state.counters["body_bytes"] = static_cast<double>(body_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto size : SIZES) b->Arg(size);
}
BENCHMARK(BM_FrameAndRead)->Apply(sizes);
BENCHMARK(BM_PlainDumpAndParse)->Apply(sizes);

// Gathers the CPU time per iteration of every repetition; the console shows the aggregates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, std::vector<double>>> seconds;  // function -> size -> runs

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        seconds[run.run_name.function_name][run.run_name.args].push_back(run.cpu_accumulated_time /
                                                                         static_cast<double>(run.iterations));
      }
    }
    std::vector<Run> aggregates;
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(aggregates),
                 [](const Run& run) { return run.run_type == Run::RT_Aggregate; });
    ConsoleReporter::ReportRuns(aggregates.empty() ? runs : aggregates);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults that make the ratio fair; flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nframing ratio: (frame_message + read_message) / (nlohmann dump + parse), median CPU time\n");
  for (auto size : SIZES) {
    const std::string arg = std::to_string(size);
    const char* label = size < 1000 ? "200 B" : size < 1000 * 1000 ? "10 KB" : "1 MB";
    const auto& framed = reporter.seconds["BM_FrameAndRead"][arg];
    const auto& plain = reporter.seconds["BM_PlainDumpAndParse"][arg];
    if (framed.empty() || plain.empty()) continue;
    const double ratio = median(framed) / median(plain);
    std::printf("  %-5s body: %10.2f us framed, %10.2f us plain, ratio %.3f (goal < %.2f) %s\n", label,
                median(framed) * 1e6, median(plain) * 1e6, ratio, GOAL, ratio < GOAL ? "met" : "MISSED");
  }
  return 0;
}
