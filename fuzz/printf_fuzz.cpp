// The printf-style formatter of the log lines. Input: the format, a NUL, then the arguments; each
// argument is one tag byte (none, bool, signed, unsigned, double, text) and its value. A bad format
// or a count mismatch is a std::runtime_error; nothing else may escape.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "korvalith/logs/printf.hpp"

namespace {

using korvalith::logs::FormatArg;

template <class T>
bool take(std::string_view& rest, T& value) {
  if (rest.size() < sizeof(T)) return false;
  std::memcpy(&value, rest.data(), sizeof(T));
  rest.remove_prefix(sizeof(T));
  return true;
}

std::vector<FormatArg> arguments(std::string_view rest) {
  std::vector<FormatArg> args;
  while (!rest.empty()) {
    const unsigned char tag = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    switch (tag % 6) {
      case 0: args.emplace_back(korvalith::logs::NoneArg{}); break;
      case 1: args.emplace_back(tag >= 128); break;
      case 2: {
        std::int64_t v;
        if (!take(rest, v)) return args;
        args.emplace_back(v);
        break;
      }
      case 3: {
        std::uint64_t v;
        if (!take(rest, v)) return args;
        args.emplace_back(v);
        break;
      }
      case 4: {
        double v;
        if (!take(rest, v)) return args;
        args.emplace_back(v);
        break;
      }
      default: {
        const std::size_t n = std::min<std::size_t>(tag / 6, rest.size());
        args.emplace_back(std::string(rest.substr(0, n)));
        rest.remove_prefix(n);
      }
    }
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = korvalith::fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view format = input.substr(0, nul);
  const std::vector<FormatArg> args = arguments(nul == std::string_view::npos ? "" : input.substr(nul + 1));
  try {
    (void)korvalith::logs::printf_format(format, args);
  } catch (const std::runtime_error&) {
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("printf", error);
  }
  return 0;
}
