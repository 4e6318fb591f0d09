#pragma once

#include <optional>
#include <string>

#include "korvalith/util/errors.hpp"

namespace korvalith::main {

// A command line the program refuses; the text is the whole message for the user.
class InvalidCommandLine : public Error {
 public:
  using Error::Error;
};

// A bad option value: "Error with commandline argument '{arg}', '{value}' {message}."
class InvalidCommandLineArg : public InvalidCommandLine {
 public:
  InvalidCommandLineArg(const std::string& arg, const std::optional<std::string>& value,
                        const std::string& message);
};

class InvalidComputerName : public InvalidCommandLine {
 public:
  explicit InvalidComputerName(const std::string& computer_name);
};

// "--help" and "--version" end the process with this status once their text is printed.
struct ExitRequested {
  int status = 0;
};

}  // namespace korvalith::main
