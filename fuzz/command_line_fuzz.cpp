// The command line with its converters: the input is the argument list, one argument per line.
// A refusal is an InvalidCommandLine; "--help" and "--version" ask for the exit.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "korvalith/main/command_line.hpp"
#include "korvalith/main/command_line_errors.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The help and version texts go to standard output; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  ::setenv("PRINT_CLIENT_EMAIL", "user@example.com", 1);
  ::unsetenv("PRINT_CLIENT_PASSWORD");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = korvalith::fuzz::as_text(data, size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  try {
    (void)korvalith::main::get_runtime_config("/home/user/.korvalith/korvalith.conf", args);
  } catch (const korvalith::main::InvalidCommandLine&) {
  } catch (const korvalith::main::ExitRequested&) {
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("command_line", error);
  }
  return 0;
}
