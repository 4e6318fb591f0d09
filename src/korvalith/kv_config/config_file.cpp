#include "korvalith/kv_config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "korvalith/util/text.hpp"
#include "korvalith/world/computer_name.hpp"
#include "korvalith/world/runtime_config_values.hpp"

namespace korvalith::kv_config {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// One name=value pair with the line it stands on.
struct Entry {
  std::string section;
  std::string name;
  std::string value;
  int line = 0;
};

[[noreturn]] void syntax_error(const std::string& path, int line, const std::string& problem) {
  throw BadConfigError(CfgErr::SYNTAX_ERROR,
                       fmt::format("Config file '{}' line {}: {}", path, line, problem));
}

// Whether a ';' or '#' follows a blank: the way other readers start a comment after a value.
bool has_inline_comment(const std::string& text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((text[i] == ';' || text[i] == '#') && std::isspace(static_cast<unsigned char>(text[i - 1])))
      return true;
  }
  return false;
}

// Hands over the pairs of an INI text in file order. Every line is read whole, however long. A
// line is blank, a comment (first character ';' or '#'), a section header "[name]" or a pair
// "name = value" (or "name: value"); anything else is refused with its line number.
void read_entries(const std::string& path, const std::string& text,
                  const std::function<void(const Entry&)>& on_entry) {
  std::string section;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.find('\0') != std::string::npos) syntax_error(path, number, "holds a NUL byte");
    if (t[0] == '[') {
      if (t.back() != ']') syntax_error(path, number, "not a section header, key = value pair or comment");
      if (!is_utf8(t)) syntax_error(path, number, "not valid UTF-8");
      section = trim(t.substr(1, t.size() - 2));
      continue;
    }
    std::size_t separator = t.find_first_of("=:");
    std::string name = separator == std::string::npos ? std::string() : trim(t.substr(0, separator));
    if (name.empty()) syntax_error(path, number, "not a section header, key = value pair or comment");
    if (!is_utf8(name)) syntax_error(path, number, "not valid UTF-8");
    Entry entry{section, name, t.substr(separator + 1), number};
    if (!is_utf8(entry.value))
      throw BadConfigError(
          CfgErr::BAD_VALUE,
          fmt::format("Config file '{}' line {}, key '{}': not valid UTF-8", path, number, name));
    if (has_inline_comment(entry.value))
      throw BadConfigError(
          CfgErr::BAD_VALUE,
          fmt::format("Config file '{}' line {}, key '{}': a ';' or '#' after a blank starts a "
                      "comment, and a comment must stand on a line of its own",
                      path, number, name));
    entry.value = trim(entry.value);
    on_entry(entry);
  }
}

[[noreturn]] void bad(CfgErr err, const std::string& path, const Entry& entry, const std::string& problem) {
  throw BadConfigError(
      err, fmt::format("Config file '{}' line {}, key '{}': {}", path, entry.line, entry.name, problem));
}

std::optional<bool> parse_bool(const std::string& text) {
  std::string t = ascii_lower(trim(text));
  if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
  if (t == "false" || t == "no" || t == "0" || t == "off") return false;
  return std::nullopt;
}

// "a=1, b=2" -> ordered pairs; unset when an item has no '=' or an empty key.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string t = trim(text);
  if (t.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = t.find(',', start);
    std::string item = trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = trim(item.substr(0, eq));
    if (key.empty()) return std::nullopt;
    out.emplace_back(key, trim(item.substr(eq + 1)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

template <class T>
std::optional<T> parse_value(const std::string& raw, std::string& problem);

template <>
std::optional<std::string> parse_value(const std::string& raw, std::string&) {
  return raw;
}

template <>
std::optional<bool> parse_value(const std::string& raw, std::string& problem) {
  auto v = parse_bool(raw);
  if (!v) problem = fmt::format("'{}' is not a boolean (true/false, yes/no, 1/0)", raw);
  return v;
}

template <>
std::optional<std::int64_t> parse_value(const std::string& raw, std::string& problem) {
  auto v = to_int(raw);
  if (!v) problem = fmt::format("'{}' is not an integer", raw);
  return v;
}

template <>
std::optional<world::TextMap> parse_value(const std::string& raw, std::string& problem) {
  auto pairs = parse_pairs(raw);
  if (!pairs) {
    problem = "expected a list of key=value items separated by commas";
    return std::nullopt;
  }
  world::TextMap map;
  for (auto& [k, v] : *pairs) map.set(k, v);
  return map;
}

template <>
std::optional<world::IntMap> parse_value(const std::string& raw, std::string& problem) {
  auto pairs = parse_pairs(raw);
  if (!pairs) {
    problem = "expected delay=<integer>, count=<integer>";
    return std::nullopt;
  }
  world::IntMap map;
  for (auto& [k, v] : *pairs) {
    if (k != "delay" && k != "count") {
      problem = fmt::format("unknown entry '{}'; expected delay=<integer>, count=<integer>", k);
      return std::nullopt;
    }
    auto i = to_int(v);
    if (!i) {
      problem = fmt::format("entry '{}': '{}' is not an integer", k, v);
      return std::nullopt;
    }
    map.set(k, *i);
  }
  if (!map.contains("delay") || !map.contains("count")) {
    problem = "expected delay=<integer>, count=<integer>";
    return std::nullopt;
  }
  return map;
}

// "false" (or no/0/none) for no proxy; otherwise type=..., host=..., port=...[, username=...,
// password=...].
template <>
std::optional<world::ProxyOrFalse> parse_value(const std::string& raw, std::string& problem) {
  std::string t = ascii_lower(trim(raw));
  if (t == "none" || parse_bool(t) == false) return world::ProxyOrFalse{false};
  auto pairs = parse_pairs(raw);
  const char* expected =
      "expected false, or type=<http|socks4|socks5>, host=<host>, port=<port> "
      "with optional username=<user>, password=<password>";
  if (!pairs) {
    problem = expected;
    return std::nullopt;
  }
  std::map<std::string, std::string> f;
  for (auto& [k, v] : *pairs) {
    if (k != "type" && k != "host" && k != "port" && k != "username" && k != "password") {
      problem = fmt::format("unknown proxy entry '{}'; {}", k, expected);
      return std::nullopt;
    }
    f[k] = v;
  }
  if (f["type"] != "http" && f["type"] != "socks4" && f["type"] != "socks5") {
    problem = fmt::format("proxy type must be http, socks4 or socks5; {}", expected);
    return std::nullopt;
  }
  if (f["host"].empty() || f["port"].empty()) {
    problem = expected;
    return std::nullopt;
  }
  world::Proxy proxy;
  proxy.type = f["type"];
  proxy.host = f["host"];
  proxy.port = f["port"];
  if (!f["username"].empty() && !f["password"].empty())
    proxy.auth = std::make_pair(f["username"], f["password"]);
  return world::ProxyOrFalse{proxy};
}

template <>
std::optional<world::FalseOrText> parse_value(const std::string& raw, std::string&) {
  if (parse_bool(raw) == false) return world::FalseOrText{false};
  return world::FalseOrText{raw};
}

// "host:port", read as the command line reads it; empty for no override.
template <>
std::optional<world::OverrideServerAddress> parse_value(const std::string& raw, std::string& problem) {
  if (raw.empty()) return world::OverrideServerAddress{};
  try {
    return world::parse_server_address(raw);
  } catch (const world::ServerAddressError& error) {
    problem = fmt::format("'{}' {}", raw, error.what());
    return std::nullopt;
  }
}

// The rules the command line applies to the same fields, after the value is read; the problem
// when the field's value is refused. A retry mapping with a zero is unset, as on the command line.
std::optional<std::string> refused(const std::string& name, world::RuntimeConfig& layer) {
  auto bounded = [](const std::optional<std::int64_t>& value,
                    world::IntRange range) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    if (auto problem = world::range_problem(*value, range)) return fmt::format("'{}' {}", *value, *problem);
    return std::nullopt;
  };
  auto entries = [](const world::IntMap& map, world::IntRange delay,
                    world::IntRange count) -> std::optional<std::string> {
    for (const auto& [entry, range] : {std::pair{"delay", delay}, std::pair{"count", count}}) {
      const std::int64_t value = *map.find(entry);
      if (auto problem = world::range_problem(value, range))
        return fmt::format("entry '{}': '{}' {}", entry, value, *problem);
    }
    return std::nullopt;
  };
  if (name == "computer") {
    if (!layer.computer->empty() && !world::is_valid_computername(*layer.computer))
      return fmt::format(
          "'{}' is not a valid computer name; computer names can only contain ASCII letters, "
          "numbers and '.' and '-'",
          *layer.computer);
  } else if (name == "computer_id") {
    return bounded(layer.computer_id, world::COMPUTER_ID_RANGE);
  } else if (name == "web_interface_port") {
    return bounded(layer.web_interface_port, world::WEB_INTERFACE_PORT_RANGE);
  } else if (name == "max_http_redirects") {
    return bounded(layer.max_http_redirects, world::MAX_HTTP_REDIRECTS_RANGE);
  } else if (name == "win32_error_3012_retry") {
    if (auto problem = entries(*layer.win32_error_3012_retry, world::ERROR_3012_RETRY_DELAY_RANGE,
                               world::ERROR_3012_RETRY_COUNT_RANGE))
      return problem;
    if (*layer.win32_error_3012_retry->find("delay") == 0 ||
        *layer.win32_error_3012_retry->find("count") == 0)
      layer.win32_error_3012_retry.reset();
  } else if (name == "win32_print_retry") {
    return entries(*layer.win32_print_retry, world::PRINT_RETRY_DELAY_RANGE, world::PRINT_RETRY_COUNT_RANGE);
  } else if (name == "service_discovery_params") {
    for (const auto& [key, value] : *layer.service_discovery_params) {
      try {
        world::check_service_discovery_key(key);
      } catch (const RuntimeError& error) {
        return error.what();
      }
    }
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError(errno, fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

static std::string text_md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw RuntimeError("MD5 digest failed");
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string file_md5(const fs::path& path) { return text_md5(read_file(path)); }

std::pair<bool, std::string> copy_default_config(const std::optional<std::string>& default_location,
                                                 std::string_view sample_text,
                                                 const std::vector<std::string>& md5sums) {
  if (!default_location || default_location->empty())
    return {false, "No default config file location; sample config not copied"};
  const fs::path target = *default_location;
  std::error_code ec;
  // The default location's folder is the default settings folder: made private.
  if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
    if (fs::create_directories(target.parent_path(), ec))
      fs::permissions(target.parent_path(), fs::perms::owner_all, ec);
  }
  bool replace = false;
  if (fs::exists(target, ec)) {
    std::string existing;
    try {
      existing = read_file(target);
    } catch (const std::exception&) {
      return {false, fmt::format("Config file '{}' exists; not copied", target.string())};
    }
    // The current sample itself is left alone, so a start rewrites nothing that is already right.
    if (existing == sample_text)
      return {false,
              fmt::format("Config file '{}' is the built-in sample config; not copied", target.string())};
    const std::string md5 = text_md5(existing);
    for (const std::string& known : md5sums) replace = replace || ascii_lower(known) == md5;
    if (!replace)
      return {false, fmt::format("Config file '{}' exists; sample config not copied", target.string())};
  }
  try {
    fs::path tmp = target;
    tmp += ".tmp";
    {
      // The file may come to hold a password or client key: owner only from its first byte.
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0)
        throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
      ::close(fd);
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out)
        throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
      out << sample_text;
      if (!out.flush())
        throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
    }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, target);
  } catch (const std::exception& error) {
    return {false, fmt::format("Could not copy the built-in sample config to '{}': {}", target.string(),
                               error.what())};
  }
  if (replace)
    return {true, fmt::format("Replaced unchanged default config '{}' with the built-in sample config",
                              target.string())};
  return {true, fmt::format("Copied the built-in sample config to '{}'", target.string())};
}

world::RuntimeConfig get_runtime_config_from_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw BadConfigError(CfgErr::DOES_NOT_EXIST, fmt::format("Config file '{}' does not exist", path));
    if (errno == EACCES)
      throw BadConfigError(CfgErr::PERMISSION_DENIED,
                           fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
    throw BadConfigError(CfgErr::READ_ERROR,
                         fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode))
    throw BadConfigError(CfgErr::NOT_A_FILE, fmt::format("Config file '{}' is not a file", path));

  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      CfgErr err = errno == EACCES ? CfgErr::PERMISSION_DENIED : CfgErr::READ_ERROR;
      throw BadConfigError(err,
                           fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  world::RuntimeConfig layer;
  std::map<std::string, int> seen;
  read_entries(path, text, [&](const Entry& entry) {
    if (entry.section != SECTION)
      bad(CfgErr::UNKNOWN_SECTION, path, entry,
          entry.section.empty() ? fmt::format("keys must stand in the section [{}]", SECTION)
                                : fmt::format("unknown section [{}]; keys must stand in the section [{}]",
                                              entry.section, SECTION));
    if (auto it = seen.find(entry.name); it != seen.end())
      bad(CfgErr::REPEATED_KEY, path, entry, fmt::format("given again (first on line {})", it->second));
    seen[entry.name] = entry.line;

    // The configuration file's own location is the command line's to give.
    bool known = false;
    if (entry.name != "config_file" && entry.name != "config_file_using_default") {
      layer.for_each_field([&](const char* name, auto& field) {
        if (entry.name != name) return;
        known = true;
        using T = typename std::decay_t<decltype(field)>::value_type;
        std::string problem;
        auto value = parse_value<T>(entry.value, problem);
        if (!value) bad(CfgErr::BAD_VALUE, path, entry, problem);
        field = std::move(*value);
      });
    }
    if (!known) bad(CfgErr::UNKNOWN_KEY, path, entry, "unknown key");
    if (auto problem = refused(entry.name, layer)) bad(CfgErr::BAD_VALUE, path, entry, *problem);
  });
  return layer;
}

}  // namespace korvalith::kv_config
