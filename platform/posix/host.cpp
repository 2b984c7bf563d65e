#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/host_version.h"
#include "platform/program_path.h"
#include "platform/text.h"

namespace platform {
namespace {

std::uint32_t LeadingNumber(const char*& cursor) {
  std::uint32_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(*cursor - '0');
    ++cursor;
  }
  return value;
}

class UnameVersion final : public HostVersionQuery {
 public:
  HostVersion Query() override {
    HostVersion version;
    version.platformId = kPosixPlatformId;
    utsname names{};
    if (uname(&names) == 0) {
      const char* cursor = names.release;
      version.majorVersion = LeadingNumber(cursor);
      if (*cursor == '.') {
        ++cursor;
        version.minorVersion = LeadingNumber(cursor);
      }
    }
    return version;
  }
};

constinit UnameVersion gVersion;
constinit Seam<HostVersionQuery> gVersionSeam{gVersion};

std::string& ProgramPathStorage() {
  static std::string path;
  return path;
}

}  // namespace

Seam<HostVersionQuery>& HostVersionSeam() {
  return gVersionSeam;
}

char UpperAnsi(char c) {
  // The C locale's toupper, independent of whatever locale a toolkit set.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

const std::string& ProgramPath() {
  return ProgramPathStorage();
}

void SetProgramPath(std::string path) {
  ProgramPathStorage() = std::move(path);
}

std::string ResolveProgramPath(std::string_view argument0) {
  std::string given(argument0);
  if (given.find('/') != std::string::npos) {
    if (given.front() == '/') {
      return given;
    }
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) != nullptr) {
      return std::string(folder) + "/" + given;
    }
    return given;
  }
  char executable[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) {
    return given;
  }
  return std::string(executable, static_cast<std::size_t>(length));
}

}  // namespace platform
