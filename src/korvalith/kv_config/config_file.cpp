#include "korvalith/kv_config/config_file.hpp"

#include <sys/stat.h>

#include <ini.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace korvalith::kv_config {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One name=value pair as inih reports it, with the line it stands on.
struct Entry {
  std::string section;
  std::string name;
  std::string value;
  int line = 0;
};

// inih calls the handler once per pair, in file order, but without line numbers; the lines come
// from a scan that follows the same rules (comments, sections, continuation lines).
std::vector<int> pair_lines(const std::string& text) {
  std::vector<int> lines;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool after_pair = false;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    bool indented = !line.empty() && std::isspace(static_cast<unsigned char>(line[0]));
    std::string t = trim(line);
    if (t.empty()) continue;
    if (t[0] == ';' || t[0] == '#') continue;
    // Before the section check, as inih does: an indented "[...]" after a pair continues it.
    if (indented && after_pair) {
      lines.push_back(number);  // inih hands a continuation over as the same key once more
      continue;
    }
    if (t[0] == '[') {
      after_pair = false;
      continue;
    }
    if (t.find_first_of("=:") != std::string::npos) {
      lines.push_back(number);
      after_pair = true;
    }
  }
  return lines;
}

struct ParseState {
  std::vector<Entry> entries;
};

int on_pair(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  state->entries.push_back({section ? section : "", name ? name : "", value ? value : "", 0});
  return 1;
}

[[noreturn]] void bad(CfgErr err, const std::string& path, const Entry& entry, const std::string& problem) {
  throw BadConfigError(err, fmt::format("Config file '{}' line {}, key '{}': {}", path, entry.line, entry.name, problem));
}

std::optional<bool> parse_bool(const std::string& text) {
  std::string t = lower(trim(text));
  if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
  if (t == "false" || t == "no" || t == "0" || t == "off") return false;
  return std::nullopt;
}

std::optional<std::int64_t> parse_int(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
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
  auto v = parse_int(raw);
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
    auto i = parse_int(v);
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
  std::string t = lower(trim(raw));
  if (t == "none" || parse_bool(t) == false) return world::ProxyOrFalse{false};
  auto pairs = parse_pairs(raw);
  const char* expected = "expected false, or type=<http|socks4|socks5>, host=<host>, port=<port> "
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
  if (!f["username"].empty() && !f["password"].empty()) proxy.auth = std::make_pair(f["username"], f["password"]);
  return world::ProxyOrFalse{proxy};
}

template <>
std::optional<world::FalseOrText> parse_value(const std::string& raw, std::string&) {
  if (parse_bool(raw) == false) return world::FalseOrText{false};
  return world::FalseOrText{raw};
}

// "host:port"; either part may be empty.
template <>
std::optional<defs::OverrideServerAddress> parse_value(const std::string& raw, std::string& problem) {
  std::string t = trim(raw);
  defs::OverrideServerAddress address;
  if (t.empty()) return address;
  auto colon = t.find(':');
  if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) {
    problem = "should be in format '<host>:<port>'";
    return std::nullopt;
  }
  address.address = t.substr(0, colon);
  std::string port = t.substr(colon + 1);
  if (!port.empty()) {
    auto p = parse_int(port);
    if (!p) {
      problem = "port is not a integer";
      return std::nullopt;
    }
    address.port = *p;
  }
  return address;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError(errno, fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string file_md5(const fs::path& path) {
  std::string data = read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw RuntimeError("MD5 digest failed");
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::pair<bool, std::string> copy_default_config(const std::optional<std::string>& default_location,
                                                 const fs::path& sample_location,
                                                 const std::vector<std::string>& md5sums) {
  if (!default_location || default_location->empty())
    return {false, "No default config file location; sample config not copied"};
  const fs::path target = *default_location;
  std::error_code ec;
  // The default location's folder is the default settings folder: made private, and made even
  // when there is no sample to copy, so the start does not depend on the sample.
  if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
    if (fs::create_directories(target.parent_path(), ec)) fs::permissions(target.parent_path(), fs::perms::owner_all, ec);
  }
  if (!fs::is_regular_file(sample_location, ec))
    return {false, fmt::format("Sample config '{}' not found; not copied", sample_location.string())};
  bool replace = false;
  if (fs::exists(target, ec)) {
    std::string md5;
    try {
      md5 = file_md5(target);
    } catch (const Error&) {
      return {false, fmt::format("Config file '{}' exists; not copied", target.string())};
    }
    for (const std::string& known : md5sums) replace = replace || lower(known) == md5;
    if (!replace)
      return {false, fmt::format("Config file '{}' exists; sample config not copied", target.string())};
  }
  try {
    std::string sample = read_file(sample_location);
    fs::path tmp = target;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
      out << sample;
      if (!out.flush()) throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
    }
    // The file may come to hold a password or client key: owner only.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, target);
  } catch (const std::exception& error) {
    return {false, fmt::format("Could not copy sample config '{}' to '{}': {}", sample_location.string(),
                               target.string(), error.what())};
  }
  if (replace)
    return {true, fmt::format("Replaced unchanged default config '{}' with sample config '{}'", target.string(),
                              sample_location.string())};
  return {true, fmt::format("Copied sample config '{}' to '{}'", sample_location.string(), target.string())};
}

world::RuntimeConfig get_runtime_config_from_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw BadConfigError(CfgErr::DOES_NOT_EXIST, fmt::format("Config file '{}' does not exist", path));
    if (errno == EACCES)
      throw BadConfigError(CfgErr::PERMISSION_DENIED, fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
    throw BadConfigError(CfgErr::READ_ERROR, fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode))
    throw BadConfigError(CfgErr::NOT_A_FILE, fmt::format("Config file '{}' is not a file", path));

  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      CfgErr err = errno == EACCES ? CfgErr::PERMISSION_DENIED : CfgErr::READ_ERROR;
      throw BadConfigError(err, fmt::format("Config file '{}' can not be read: {}", path, std::strerror(errno)));
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // inih reads a line in pieces of INI_MAX_LINE - 1 bytes, its end included, and takes the rest
  // of a longer line for a line of its own: a long value would be cut and its tail read as a key.
  constexpr std::size_t max_line = INI_MAX_LINE - 2;
  for (std::size_t start = 0, number = 1; start < text.size(); ++number) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (end - start > max_line)
      throw BadConfigError(CfgErr::SYNTAX_ERROR,
                           fmt::format("Config file '{}' line {}: longer than {} bytes", path, number, max_line));
    start = end + 1;
  }

  ParseState state;
  if (int error_line = ini_parse_string(text.c_str(), on_pair, &state); error_line != 0)
    throw BadConfigError(CfgErr::SYNTAX_ERROR,
                         fmt::format("Config file '{}' line {}: not a section header, key = value pair or comment",
                                     path, error_line));
  std::vector<int> lines = pair_lines(text);
  for (std::size_t i = 0; i < state.entries.size(); ++i) state.entries[i].line = i < lines.size() ? lines[i] : 0;

  world::RuntimeConfig layer;
  std::map<std::string, int> seen;
  for (const Entry& entry : state.entries) {
    if (entry.section != SECTION)
      bad(CfgErr::UNKNOWN_SECTION, path, entry,
          entry.section.empty() ? fmt::format("keys must stand in the section [{}]", SECTION)
                                : fmt::format("unknown section [{}]; keys must stand in the section [{}]",
                                              entry.section, SECTION));
    if (auto it = seen.find(entry.name); it != seen.end())
      bad(CfgErr::REPEATED_KEY, path, entry, fmt::format("given again (first on line {})", it->second));
    seen[entry.name] = entry.line;

    bool known = false;
    layer.for_each_field([&](const char* name, auto& field) {
      if (entry.name != name) return;
      known = true;
      using T = typename std::decay_t<decltype(field)>::value_type;
      std::string problem;
      auto value = parse_value<T>(entry.value, problem);
      if (!value) bad(CfgErr::BAD_VALUE, path, entry, problem);
      field = std::move(*value);
    });
    if (!known) bad(CfgErr::UNKNOWN_KEY, path, entry, "unknown key");
  }
  return layer;
}

}  // namespace korvalith::kv_config
