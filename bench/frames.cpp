// Framing cost beside the JSON work it wraps: frame_message + read_message of a ~200-byte
// "printjob.status" body, and plain nlohmann dump + parse of the same value.
#include <benchmark/benchmark.h>

#include "korvalith/client/transport/frames.hpp"

namespace {

using korvalith::Json;
namespace transport = korvalith::client::transport;

Json status_payload() {
  Json payload = Json::object();
  payload["id"] = 1234567;
  payload["status"] = "printing";
  payload["message"] = "Page 3 of 12 sent to \xe2\x80\x9cOffice Laser\xe2\x80\x9d; tray 2, duplex, 600 dpi, "
                       "toner 41%, queue position 1 of 3";
  return payload;
}

void BM_FrameAndRead(benchmark::State& state) {
  const Json payload = status_payload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    transport::Frame frame = transport::frame_message("printjob.status", payload);
    std::uint32_t length = transport::read_header(frame.header);
    transport::DecodedMessage decoded = transport::read_message(frame.body);
    benchmark::DoNotOptimize(decoded);
    bytes += frame.header.size() + length;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FrameAndRead);

void BM_PlainJsonDumpAndParse(benchmark::State& state) {
  Json message = Json::object();
  message["type"] = "printjob.status";
  message["payload"] = status_payload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = message.dump(-1, ' ', true);
    Json back = Json::parse(text);
    benchmark::DoNotOptimize(back);
    bytes += text.size() + transport::HEADER_SIZE;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainJsonDumpAndParse);

}  // namespace

BENCHMARK_MAIN();
