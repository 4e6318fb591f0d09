#pragma once

// The korvalith program as the benchmarks run it: a child process in a sandbox of its own,
// logged in against the development service on loopback, and what /proc tells of it from
// outside, so that the figures are the client's alone and not the benchmark's.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpus.hpp"
#include "dev_service/dev_service.hpp"
#include "main/program_helpers.hpp"
#include "support/child_process.hpp"

namespace korvalith::bench {

namespace fs = std::filesystem;

// The programs to measure: KORVALITH_PROGRAMS (paths separated by ':'), else this build's own.
// Giving an older build beside this one measures both in one run.
inline std::vector<fs::path> programs_to_measure() {
  std::vector<fs::path> out;
  if (const char* list = std::getenv("KORVALITH_PROGRAMS")) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ':'))
      if (!item.empty()) out.emplace_back(item);
  }
  if (out.empty()) out.push_back(test::korvalith_program());
  return out;
}

// A name for a program in the figures: its build folder (".../build" for .../build/bin/korvalith).
inline std::string program_label(const fs::path& program) {
  return program.parent_path().parent_path().string();
}

// A benchmark main: `name`/<program label> once for each program to measure, one iteration in
// real time, then the run the command line asks for.
inline int run_for_each_program(int argc, char** argv, const std::string& name,
                                const std::function<void(benchmark::State&, const fs::path&)>& body) {
  for (const fs::path& program : programs_to_measure()) {
    benchmark::RegisterBenchmark((name + "/" + program_label(program)).c_str(),
                                 [program, body](benchmark::State& state) { body(state, program); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The program, headless and logged in with the service's credentials, stopped by SIGINT.
class ClientProgram {
 public:
  ClientProgram(const fs::path& program, const dev_service::DevService& service,
                std::vector<std::string> extra = {}) {
    const auto& o = service.options();
    std::vector<std::string> args = {"--headless",
                                     "--shutdown-on-sigint",
                                     box_.settings_arg(),
                                     "--settings-dir-create",
                                     "--cacert-file=" + service.ca_file().string(),
                                     "--email=" + o.email,
                                     "--password=" + o.password};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<test::ChildProcess>(program, box_.options(args, service.base_url()));
  }
  ~ClientProgram() { stop(); }

  bool wait_authenticated(double timeout) { return child_->wait_for_output("Authenticated.", timeout); }
  int pid() const { return child_->pid(); }
  std::string output() { return child_->out() + child_->err(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    child_->send_signal(SIGINT);
    child_->wait(10);
  }

 private:
  test::Sandbox box_;
  std::unique_ptr<test::ChildProcess> child_;
  bool stopped_ = false;
};

// One thread of a process as /proc shows it.
struct ThreadSample {
  std::string name;
  std::uint64_t cpu_ns = 0;    // time on a CPU (schedstat)
  std::uint64_t switches = 0;  // voluntary + nonvoluntary context switches: its wake-ups
};

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Name:   value" field of a /proc status or smaps_rollup text, as a number (0 when absent).
inline std::uint64_t proc_field(const std::string& text, const std::string& name) {
  const std::string padded = "\n" + text;
  const std::string key = "\n" + name + ":";
  const std::size_t at = padded.find(key);
  return at == std::string::npos ? 0 : std::strtoull(padded.c_str() + at + key.size(), nullptr, 10);
}

// A thread's time on a CPU so far, from its /proc task folder.
inline std::uint64_t thread_cpu_ns(const fs::path& task) {
  return std::strtoull(read_text(task / "schedstat").c_str(), nullptr, 10);
}

// Every thread of the process, by thread id.
inline std::map<int, ThreadSample> sample_threads(int pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ThreadSample sample;
    sample.name = read_text(task.path() / "comm");
    if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
    sample.cpu_ns = thread_cpu_ns(task.path());
    const std::string status = read_text(task.path() / "status");
    sample.switches =
        proc_field(status, "voluntary_ctxt_switches") + proc_field(status, "nonvoluntary_ctxt_switches");
    out[std::stoi(task.path().filename().string())] = sample;
  }
  return out;
}

// Binds every thread of a process to one CPU (threads it starts later inherit it).
inline bool pin_threads(int pid, int cpu) {
  bool all = true;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    all = pin_thread(std::atoi(task.path().filename().c_str()), cpu) && all;
  return all && !ec;
}

// The memory of a process in KiB: all resident pages, and the pages it alone holds.
struct MemorySample {
  std::uint64_t rss_kib = 0;
  std::uint64_t private_kib = 0;  // Private_Clean + Private_Dirty
};

inline MemorySample sample_memory(int pid) {
  const std::string rollup = read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  return {proc_field(rollup, "Rss"),
          proc_field(rollup, "Private_Clean") + proc_field(rollup, "Private_Dirty")};
}

}  // namespace korvalith::bench
