#pragma once

#include <string>
#include <vector>

// Values fixed when the project is configured (see src/korvalith/build/constants.cpp.in).
namespace korvalith::build {

extern const std::string version;
extern const std::string edition;
extern const bool develop;
extern const std::string info;
extern const bool pyqt_available;
// MD5 sums of earlier sample configurations: a file matching one is replaced on upgrade.
extern const std::vector<std::string> default_config_file_md5sums;
// Built-in service base URL; KORVALITH_SERVICE_URL overrides it (see defs/url_factory).
extern const std::string service_url;
// E-mail address the user is told to write to when sending logs fails; KORVALITH_SUPPORT_ADDRESS
// at configure time sets it. Never destroyed: detached log-relay threads read it and may still
// run while the process exits.
extern const std::string& support_address;

}  // namespace korvalith::build
