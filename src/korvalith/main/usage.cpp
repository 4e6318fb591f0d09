#include "korvalith/main/usage.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvalith/build/constants.hpp"

namespace korvalith::main {

namespace {

constexpr const char* kFirstPatternIndent = "    ";
constexpr const char* kPatternIndent = "           ";

constexpr std::array kFirstPattern = {
    "launch [(--email=<string> --password=<string> | --client-key=<string> | --use-enviroment-variables)]",
    "[(--web-interface [--web-interface-port=<port>] [--web-interface-listen=<string>] "
    "[--web-interface-shutdown])]",
    "[((--proxy-http | --proxy-socks4 | --proxy-socks5 | --proxy-none) --proxy-host=<string> "
    "--proxy-port=<int> [(--proxy-username=<string> --proxy-password=<string>)]) | --proxy-none]",
    "[(--computer-name=<string> | --computer-name-regkey=<string>)]",
    "[(--settings-dir=<string> [--settings-dir-create])]",
    "[--headless] [--disable-systray] [--high-dpi-gui]",
    "[--shutdown-on-sigint]",
    "[--send-crash-report=<bool>]",
    "[--retain-printjobs=<bool>]",
    "[--no-ssl-verify] [--no-windows-system-certs] [--cacert-file=<string>]",
    "[--http-library=<string>]",
    "[--no-ntp-check]",
    "[--remove-scales-support]",
    "[--allow-multiple-instances]",
    "[--scales-enabled=<bool>]",
    "[--service-discovery-param=<string>]...",
    "[--max-http-redirects=<int>]",
    "[(--config-file=<string> [--check])]",
    "[--computer-id=<int>]",
};

// Accepted in every build, never shown by the help screen.
constexpr std::array kHiddenGroups = {
    "[--disable-printer-removal]",
    "[--server-protocol-logfile=<string>]",
    "[--override-server-address=<string>]",
    "[--log-all]",
    "[(--win32-error-3012-retry-delay=<int> --win32-error-3012-retry-count=<int>)]",
    "[(--win32-print-retry-count=<int> --win32-print-retry-delay=<int>)]",
};

constexpr std::array kOtherPatterns = {
    "launch --config-file=<string> --check",
    "launch (-h | --help)",
    "launch (-v | --version)",
};

struct Entry {
  const char* option;
  std::string description;  // further lines after '\n'
};

std::vector<Entry> options_section(const std::string& config_note) {
  return {
      {"-h --help", "Show this screen."},
      {"-v --version", "Show version."},
      {"--settings-dir=<string>",
       "A absolute path to a directory used for client settings, logs and document storage."},
      {"--settings-dir-create",
       "Create settings directory if this does not exist. If --settings-dir doesn't exist and this flag is "
       "not set a error is returned."},
      {"--email=<string>", "The email address of the account to login as."},
      {"--password=<string>", "The password of the account to login as."},
      {"--use-enviroment-variables",
       "Use PRINT_CLIENT_EMAIL and PRINT_CLIENT_PASSWORD enviroment variables for login credentials."},
      {"--client-key=<string>", "The ClientKey used by the client to identify and authenticate with."},
      {"--computer-name=<string>", "Name of computer. Default is computer's hostname."},
      {"--computer-name-regkey=<string>", "Registry key for computer name. Windows client only."},
      {"--headless", "Run the client without a GUI."},
      {"--high-dpi-gui",
       "Run the client with increased window and font-sizes to better support High DPI displays"},
      {"--disable-systray",
       "Run the client without a system tray icon. System tray icons can cause problems on some Linux "
       "systems."},
      {"--no-ntp-check", "Disable the client NTP agent checker."},
      {"--shutdown-on-sigint",
       "Exit the client on SIGINT signal. This is the default with --headless and required when running as a "
       "service."},
      {"--allow-multiple-instances", "Allow multiple run instances of the client."},
      {"--no-ssl-verify", "Disable SSL verification checks on all HTTP requests."},
      {"--no-windows-system-certs", "Don't use windows' system certificates cert store."},
      {"--cacert-file=<string>", "CA certificate store file in PEM format."},
      {"--remove-scales-support", "Remove scales support entirely and remove tab from GUI."},
      {"--scales-enabled=<bool>",
       "Run the client with scales enabled or disabled. This sets the \"Enable scales\" checkbox in the "
       "scales in the UI."},
      {"--service-discovery-param=<string>",
       "A key=value parameter to send to Service Discovery. This argument may be repeated."},
      {"--send-crash-report=<bool>",
       "Send a report to Korvalith in the event of a crash. With --headless this defaults to True."},
      {"--retain-printjobs=<bool>", "Retain printjob contents after printing."},
      {"--http-library=<string>",
       "The HTTP library the client will use for HTTP requests. Allowed values are \"requests\" or "
       "\"pycurl\"."},
      {"--max-http-redirects=<int>",
       "Max num of HTTP redirects to follow when retriving documents. Allowed values [0, 30]. Default 1."},
      {"--proxy-none", "Don't use a proxy and remove any stored proxy settings."},
      {"--proxy-http", "Use a HTTP/HTTPS proxy for network communications."},
      {"--proxy-socks4", "Use a socks4 proxy for network communications."},
      {"--proxy-socks5", "Use a socks5 proxy for network communications."},
      {"--proxy-host=<string>", "Proxy hostname."},
      {"--proxy-port=<int>", "Proxy port."},
      {"--proxy-username=<string>", "Proxy username if proxy requires authentication."},
      {"--proxy-password=<string>", "Proxy password if proxy requires authentication."},
      {"--computer-id=<int>", "Set a computerId. Used for debugging."},
      {"--web-interface", "Enable the client HTTP web interface."},
      {"--web-interface-port=<int>", "Port for the client HTTP web interface. Default to 8888."},
      {"--web-interface-listen=<string>",
       "Accept connections/requests to the client HTTP web interface from a specified address.\n"
       "May be either an IP address, hostname or a empty string. Empty string listens on all interfaces. "
       "Default is listen on all interfaces."},
      {"--web-interface-shutdown", "Allow client to be shutdown via the web interface."},
      {"--config-file=<string>", config_note + "Configuration file to use for client settings. Must be a "
                                               "fully qualified file path (e.g. not a relative path).\n"
                                               "The precedence order for configuration is;\n"
                                               "application-settings, config-file, command-line-arguments. "
                                               "Later values override earlier values."},
      {"--check",
       "Check that --config-file is a valid configuration file. Returns a non zero exit code and error "
       "detail on STDOUT if config file is not ok."},
  };
}

bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-': return true;
    default: return false;
  }
}

}  // namespace

std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && is_shell_safe(c);
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string usage_text(const std::optional<std::string>& default_config_location, bool hidden) {
  std::string config_note;
  if (default_config_location && !default_config_location->empty())
    config_note = fmt::format("Default value is {}. ", shell_quote(*default_config_location));

  std::string text = fmt::format("v{} {} edition.\n\nUsage:\n", build::version, build::edition);
  for (std::size_t i = 0; i < kFirstPattern.size(); ++i) {
    text += i == 0 ? kFirstPatternIndent : kPatternIndent;
    text += kFirstPattern[i];
    if (i + 1 == kFirstPattern.size() && hidden) {
      for (const char* group : kHiddenGroups) {
        text += '\n';
        text += kPatternIndent;
        text += group;
      }
    }
    text += '\n';
  }
  for (const char* pattern : kOtherPatterns) {
    text += kFirstPatternIndent;
    text += pattern;
    text += '\n';
  }
  text += "\nOptions:";
  for (const Entry& entry : options_section(config_note)) {
    text += fmt::format("\n    {:<36}", entry.option);
    const std::string& d = entry.description;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = d.find('\n', start);
      text.append(d, start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      text += '\n' + std::string(40, ' ');
      start = end + 1;
    }
  }
  return text;
}

std::string version_text() { return fmt::format("v{} {} edition", build::version, build::edition); }

}  // namespace korvalith::main
