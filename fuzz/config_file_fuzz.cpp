// The configuration-file reader over a file holding the input. Every refusal is a BadConfigError
// that names the file, and a key's line when it names one.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "korvalith/kv_config/config_file.hpp"

using korvalith::kv_config::BadConfigError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/korvalith-fuzz-config-" + std::to_string(::getpid()) + ".conf";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    (void)korvalith::kv_config::get_runtime_config_from_file(path);
  } catch (const BadConfigError& error) {
    const std::string text = error.what();
    const std::string head = "Config file '" + path + "'";
    if (text.rfind(head, 0) != 0) korvalith::fuzz::broken("config_file", "refusal without the file: " + text);
    if (text.compare(head.size(), 6, " line ") == 0 && text.compare(head.size() + 6, 1, "0") == 0)
      korvalith::fuzz::broken("config_file", "refusal at line 0: " + text);
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("config_file", error);
  }
  return 0;
}
