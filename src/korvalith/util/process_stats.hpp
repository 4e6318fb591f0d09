#pragma once

#include <string>
#include <utility>

#include "korvalith/util/types.hpp"

namespace korvalith::util {

// Statistics of this process for the periodic "proc_info" line and the leaked-thread report:
// {"num_threads": n, "rss": [bytes, "12.3MB"]}, and the same mapping as JSON text.
// A value the system does not give reads 0.
std::pair<Json, std::string> get_process_stats();

}  // namespace korvalith::util
