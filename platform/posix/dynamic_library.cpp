#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

thread_local std::int32_t tLastError = 0;

// The folders the loader searches for a bare name, in its order: those of
// LD_LIBRARY_PATH, the program's RUNPATH or RPATH, then the system's. glibc
// lists an empty element of LD_LIBRARY_PATH as "." and a relative one as it
// stands. The loader's cache is left out: ldconfig enters only files named
// lib*.so* in it.
std::vector<std::string> LoaderSearchFolders() {
  std::vector<std::string> folders;
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) {
    (void)dlerror();
    return folders;
  }
  Dl_serinfo size{};
  if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    // dlinfo fills the list and the names it points to beyond the struct.
    const std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(
        static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), &std::free);
    if (info != nullptr) {
      info->dls_size = size.dls_size;
      info->dls_cnt = size.dls_cnt;
      if (dlinfo(program, RTLD_DI_SERINFO, info.get()) == 0) {
        for (unsigned int index = 0; index < info->dls_cnt; ++index) {
          folders.emplace_back(info->dls_serpath[index].dls_name);
        }
      }
    }
  }
  (void)dlerror();
  dlclose(program);
  return folders;
}

// The path the loader would open for a bare name, looking only in folders
// named by an absolute path: a relative or empty element of LD_LIBRARY_PATH
// would be the current folder, or one below it. Empty when none holds it.
std::string FindOnLoaderPath(const std::string& name) {
  for (const std::string& folder : LoaderSearchFolders()) {
    if (folder.empty() || folder.front() != '/') {
      continue;
    }
    std::string path = folder;
    if (path.back() != '/') {
      path += '/';
    }
    path += name;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return path;
    }
  }
  return {};
}

// A start of this program that only tries one library: the variable names
// the library, and the child tells through the descriptor, one byte each, that
// it has started as a trial and that its dlopen returned.
constexpr const char* kTrialVariable = "LANTERNWAY_LIBRARY_TRIAL";
constexpr int kTrialTell = 3;

// How long a trial may take before it is given up: a library whose load-time
// code waits for something that never comes would hold the load as long.
constexpr auto kTrialLimit = std::chrono::seconds(5);

enum class Trial { kReturned, kDied, kUndecided };

// The child's part of a trial. Whatever the library's load-time code throws
// ends here, without a word; the child writes nothing else and ends without
// running exit handlers.
[[noreturn]] void LoadAndTell(const char* path, int tell) noexcept {
  std::set_terminate([] { _exit(1); });
  const char started = 's';
  (void)!write(tell, &started, 1);
  (void)dlopen(path, RTLD_NOW | RTLD_LOCAL);
  const char returned = 'r';
  (void)!write(tell, &returned, 1);
  _exit(0);
}

// Runs in every start of a program that loads libraries, before the rest of
// the program's own start-up code and before main: a start for a trial never
// gets further. It sits beside the loader so that every program that can ask
// for a trial has it. A variable left in the environment by hand, without the
// pipe, is ignored. Nothing the child might start inherits the variable.
[[gnu::constructor(101)]] void TryALibraryWhenAskedTo() {
  const char* asked = std::getenv(kTrialVariable);
  if (asked == nullptr) {
    return;
  }
  const std::string path = asked;
  unsetenv(kTrialVariable);
  struct stat tell {};
  if (fstat(kTrialTell, &tell) == 0 && S_ISFIFO(tell.st_mode)) {
    LoadAndTell(path.c_str(), kTrialTell);
  }
}

// The environment of this process with the trial's variable set to `path`.
std::vector<std::string> TrialEnvironment(const std::string& path) {
  const std::string prefix = std::string(kTrialVariable) + '=';
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, prefix.size()) != prefix) {
      entries.emplace_back(*entry);
    }
  }
  entries.push_back(prefix + path);
  return entries;
}

// Starts this program afresh, with the trial's variable set and the write end
// of `tell` at kTrialTell. Its other descriptors are not handed on, and the
// child starts with no signal blocked or ignored. -1 when it cannot start.
pid_t StartTrial(const std::string& path, int tell) {
  std::vector<std::string> environment = TrialEnvironment(path);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string name = "lanternway-library-trial";
  char* argv[] = {name.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return -1;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  pid_t child = -1;
  const bool ready =
      posix_spawn_file_actions_adddup2(&actions, tell, kTrialTell) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, kTrialTell + 1) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (ready &&
      posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, envp.data()) != 0) {
    child = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Loads the file once in a fresh start of this program first. A throw out of
// a library's load-time code (a C++ constructor) cannot be caught around
// dlopen: dlopen is declared not to throw, so mostly the runtime ends the
// process, and where the exception does get past, it leaves the loader's lock
// taken and its error handling set to a frame that is gone. A crash there, or
// a call to exit, ends the process as well. The child tells through a pipe
// that it started and that its dlopen returned, failed or not; a child that
// started and ends without telling the second has met such code.
//
// The child is a new process, not a fork: after a fork of this threaded
// process only async-signal-safe calls are allowed, and dlopen is none. A
// loader or allocator lock that another thread held at the fork stays taken
// in the forked child, whose dlopen then waits for ever. A spawned program
// starts with no other thread and every lock free. Its start costs more than
// a fork (the program's own libraries are loaded again), once per library.
Trial LoadInACleanProcess(const std::string& path) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return Trial::kUndecided;
  }
  const pid_t child = StartTrial(path, ends[1]);
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return Trial::kUndecided;
  }
  // What the child wrote before its end, or before the limit.
  int told = 0;
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + kTrialLimit;
  while (!ended && told < 2) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    pollfd tell{ends[0], POLLIN, 0};
    const int ready = poll(&tell, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;
    }
    char byte = 0;
    const ssize_t got = read(ends[0], &byte, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    ++told;
  }
  if (!ended && told < 2) {
    kill(child, SIGKILL);
  }
  close(ends[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A child that never said it started was no trial of this program (the
  // file /proc/self/exe names may be another, such as the dynamic loader the
  // program was started through): it says nothing of the library.
  if (told == 2) {
    return Trial::kReturned;
  }
  return ended && told == 1 ? Trial::kDied : Trial::kUndecided;
}

class PosixLibraries final : public DynamicLibraries {
 public:
  LibraryHandle Open(const std::string& nameOrPath) override {
    // dlopen("") would hand out the program itself, and a name with a NUL in
    // it would open a different file than the one asked for.
    if (nameOrPath.empty() || nameOrPath.find('\0') != std::string::npos) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    if (nameOrPath.find('/') != std::string::npos) {
      return OpenPath(nameOrPath);
    }
    // The loader's own search of a bare name would also look in the current
    // folder for an empty or relative element of LD_LIBRARY_PATH, so the
    // search is done here, and the file it finds is opened by its path.
    const std::string path = FindOnLoaderPath(nameOrPath);
    if (path.empty()) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    return OpenPath(path);
  }

  void* Resolve(LibraryHandle library, const char* name) override {
    // A null handle would make dlsym search the whole process.
    void* address = library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
    if (address == nullptr) {
      (void)dlerror();
      tLastError = kErrorProcNotFound;
      return nullptr;
    }
    tLastError = 0;
    return address;
  }

  void Close(LibraryHandle library) override {
    if (library != nullptr) {
      dlclose(library);
    }
  }

  std::int32_t LastErrorCode() override { return tLastError; }

 private:
  static LibraryHandle OpenPath(const std::string& path) {
    // The loader opens and reads whatever the name stands for: a FIFO would
    // hold it until someone writes, a device for as long as it gives bytes.
    // stat has no such effects. A file swapped in between the check and the
    // load can only be put there by someone who could as well have put a
    // library there.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      tLastError = kErrorModuleNotFound;
      return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
      tLastError = kErrorBadFormat;  // a folder, FIFO, device or socket
      return nullptr;
    }
    // A trial that cannot decide leaves the load to go ahead as without it.
    if (LoadInACleanProcess(path) == Trial::kDied) {
      tLastError = kErrorInitFailed;
      return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      (void)dlerror();
      tLastError = kErrorBadFormat;  // there, but not a loadable library
      return nullptr;
    }
    tLastError = 0;
    return handle;
  }
};

constinit PosixLibraries gLibraries;
constinit Seam<DynamicLibraries> gSeam{gLibraries};

}  // namespace

Seam<DynamicLibraries>& DynamicLibrarySeam() {
  return gSeam;
}

}  // namespace platform
