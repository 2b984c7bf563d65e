#include "drivers/kit-sim/demo_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kitsim {
namespace {

// More than any list of probes needs; the rest of a larger file is left.
constexpr std::size_t kLargestConfig = std::size_t{64} * 1024;

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = Trimmed(line)).empty()) {
    const std::size_t end = line.find_first_of(" \t\f\v");
    words.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return words;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

DemoConfig ParseDemoConfig(std::string_view text, std::string_view source,
                           std::vector<std::string>& complaints) {
  DemoConfig config;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) {
      continue;
    }
    auto complain = [&](const std::string& what) {
      complaints.push_back(std::string(source) + ":" + std::to_string(lineNumber) + ": " + what);
    };
    if (words[0] == "pacing") {
      std::uint32_t rate = 0;
      const std::string_view value = words.size() == 2 ? words[1] : std::string_view();
      const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), rate);
      if (value == "line") {
        config.pacing.reset();
      } else if (!value.empty() && error == std::errc() && last == value.data() + value.size()) {
        config.pacing = rate;
      } else {
        complain("pacing takes a rate in bytes a second or \"line\"; line ignored");
      }
      continue;
    }
    const probemodel::ProbeDesign* design = probemodel::ProbeDesignNamed(words[0]);
    if (design == nullptr) {
      complain(Quoted(words[0]) + " names no probe design (maker, kestra or voskar); line ignored");
    } else if (words.size() > 1) {
      complain("one probe a line; " + Quoted(words[1]) + " and what follows it ignored");
      config.probes.push_back(design);
    } else {
      config.probes.push_back(design);
    }
  }
  if (config.probes.empty()) {
    config.probes.push_back(probemodel::ProbeDesignNamed("maker"));
  }
  return config;
}

std::optional<DemoConfig> ReadDemoConfig(const std::string& path,
                                         std::vector<std::string>& complaints) {
  std::vector<std::string> ignored;
  const DemoConfig fallback = ParseDemoConfig({}, path, ignored);
  // Non-blocking: opening a FIFO would wait for a writer, a device for its
  // line; neither is read anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    complaints.push_back(path + ": cannot be opened (" + std::strerror(errno) +
                         "); one maker's probe is plugged in");
    return fallback;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    complaints.push_back(path +
                         ": not a regular file, so not read; one maker's probe is plugged in");
    return fallback;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t count = read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      complaints.push_back(path + ": cannot be read (" + std::strerror(errno) +
                           "); one maker's probe is plugged in");
      close(fd);
      return fallback;
    }
    if (count == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
    if (text.size() > kLargestConfig) {
      text.resize(kLargestConfig);
      complaints.push_back(path + ": only its first " + std::to_string(kLargestConfig) +
                           " bytes are read");
      break;
    }
  }
  close(fd);
  return ParseDemoConfig(text, path, complaints);
}

}  // namespace kitsim
