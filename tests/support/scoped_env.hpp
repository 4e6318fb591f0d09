#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalith::test {

// Environment variables set for one test and put back as they were at the end. Set them before
// the threads that read them start.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable libcurl reads, pointing at `proxy_url`, with `no_proxy` as the list of
// hosts to go around it.
inline std::vector<std::pair<std::string, std::string>> proxy_environment(const std::string& proxy_url,
                                                                          const std::string& no_proxy) {
  return {{"http_proxy", proxy_url},  {"HTTP_PROXY", proxy_url}, {"https_proxy", proxy_url},
          {"HTTPS_PROXY", proxy_url}, {"ALL_PROXY", proxy_url},  {"all_proxy", proxy_url},
          {"NO_PROXY", no_proxy},     {"no_proxy", no_proxy}};
}

}  // namespace korvalith::test
