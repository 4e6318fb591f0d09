#pragma once

#include <string>

#include "korvalith/util/ordered_map.hpp"

namespace korvalith::defs {

// Builds the service's URLs:
//   "discover"     -> {base}/client/discover?version=..&edition=..&computer_name=..&world_id=..
//                     &instance_id=.. then the extra parameters, every value URL-encoded
//   "logs/submit"  -> {base}/client/logs/submit
//   "request/{id}" -> {base}/request/{id}
class UrlFactory {
 public:
  // The base is service_base_url().
  UrlFactory(std::string computer_name, std::string world_id, std::string instance_id);
  UrlFactory(std::string base_url, std::string computer_name, std::string world_id, std::string instance_id);

  // Throws AssertionError for any other path.
  std::string get(const std::string& path, const util::OrderedMap<std::string>& params = {}) const;

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  std::string base_url_;
  std::string computer_name_;
  std::string world_id_;
  std::string instance_id_;
};

// The build constant service_url, or the environment variable KORVALITH_SERVICE_URL when set
// and not empty; without a trailing '/'.
std::string service_base_url();

// Percent-encoding of a query value or path segment (unreserved characters stay).
std::string url_encode(const std::string& text);

}  // namespace korvalith::defs
