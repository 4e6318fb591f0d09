#include "korvalith/main/command_line_errors.hpp"

#include <fmt/format.h>

namespace korvalith::main {

namespace {

std::string arg_text(const std::string& arg, const std::optional<std::string>& value,
                     const std::string& message) {
  std::string value_str = value ? fmt::format(", '{}'", *value) : std::string(",");
  return fmt::format("Error with commandline argument '{}'{} {}.", arg, value_str, message);
}

}  // namespace

InvalidCommandLineArg::InvalidCommandLineArg(const std::string& arg, const std::optional<std::string>& value,
                                             const std::string& message)
    : InvalidCommandLine(arg_text(arg, value, message)) {}

InvalidComputerName::InvalidComputerName(const std::string& computer_name)
    : InvalidCommandLine(fmt::format(
          "Computer name '{}' is not valid. Computer names can only contain ASCII letters, numbers "
          "and '.' and '-'.",
          computer_name)) {}

}  // namespace korvalith::main
