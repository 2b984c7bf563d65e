// Reading the demo configuration on Windows.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "drivers/kit-sim/demo_config.h"

namespace kitsim {

std::optional<DemoConfig> ReadDemoConfig(const std::string& path,
                                         std::vector<std::string>& complaints) {
  std::vector<std::string> ignored;
  // Same fallback as on POSIX: the configuration of an empty text, with its complaints dropped.
  const DemoConfig fallback = ParseDemoConfig({}, path, ignored);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Checked before the error code, so a missing file gives no value and no complaint whatever the
  // error holds.
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  if (error) {
    complaints.push_back(path + ": cannot be opened (" + error.message() +
                         "); one maker's probe is plugged in");
    return fallback;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    complaints.push_back(path +
                         ": not a regular file, so not read; one maker's probe is plugged in");
    return fallback;
  }
  std::ifstream file(path, std::ios::binary);
  std::string text;
  // One byte more than the limit is asked for: a file of exactly 65536 bytes reads fully, while
  // 65537 arriving shows there is more and draws the complaint below.
  text.resize(kLargestDemoConfig + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the request sets eof and fail but not bad, so a short read is the normal
  // case and not treated as a failure.
  if (file.bad() || !file.is_open()) {
    complaints.push_back(path + ": cannot be read; one maker's probe is plugged in");
    return fallback;
  }
  // gcount is how many bytes the read above actually delivered.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kLargestDemoConfig) {
    text.resize(kLargestDemoConfig);
    complaints.push_back(path + ": only its first " + std::to_string(kLargestDemoConfig) +
                         " bytes are read");
  }
  return ParseDemoConfig(text, path, complaints);
}

}  // namespace kitsim
