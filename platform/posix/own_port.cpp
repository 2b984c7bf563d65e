#include "platform/own_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void CloseHandle(int& handle) {
  if (handle >= 0) {
    close(handle);
    handle = -1;
  }
}

// Raw, no echo, no flow control: what a terminal end that nobody configured
// must be, so that nothing the target sends comes back to it.
bool MakeRaw(int terminal) {
  termios settings{};
  if (tcgetattr(terminal, &settings) != 0) {
    return false;
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  return tcsetattr(terminal, TCSANOW, &settings) == 0;
}

// The folder exists, is a folder and no link, belongs to the user and is
// open to nobody else.
bool IsPrivateFolder(const std::string& folder, std::string& reason) {
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0) {
    reason = folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    reason = folder + " is not a folder";
    return false;
  }
  if (status.st_uid != getuid()) {
    reason = folder + " belongs to another user";
    return false;
  }
  if ((status.st_mode & 077) != 0) {
    reason = folder + " is open to other users";
    return false;
  }
  return true;
}

}  // namespace

std::string OwnPortFolder(std::string& reason) {
  std::string folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    folder = std::string(runtime) + "/lanternway";
  } else {
    // Without a runtime folder: one of the user's own in the temporary
    // folder, at a path that stays the same from run to run, so that a
    // terminal's settings keep working.
    const char* temporary = std::getenv("TMPDIR");
    folder = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
             "/lanternway-" + std::to_string(getuid());
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = folder + ": " + std::strerror(errno);
    return {};
  }
  if (!IsPrivateFolder(folder, reason)) {
    return {};
  }
  return folder + "/";
}

bool OwnPort::Make(const std::string& link, std::string& reason) {
  Close();
  // One instance per port: the lock says whether another holds it live. A
  // link without a lock held is what an instance that was killed left.
  const std::string lockPath = link + ".lock";
  lock_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0) {
    reason = lockPath + ": " + std::strerror(errno);
    return false;
  }
  int locked = 0;
  do {
    locked = flock(lock_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    reason = errno == EWOULDBLOCK ? "in use by another Lanternway" : std::strerror(errno);
    CloseHandle(lock_);
    return false;
  }

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::array<char, PATH_MAX> name{};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name.data(), name.size()) != 0 ||
      fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
    reason = std::string("cannot make a pty pair: ") + std::strerror(errno);
    Close();
    return false;
  }
  terminalPath_ = name.data();
  // Held for the whole run: without it, a terminal that closes would leave
  // the pair with no terminal end, and the master would fail with EIO.
  terminal_ = open(terminalPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal_ < 0 || !MakeRaw(terminal_)) {
    reason = terminalPath_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // Opens from here on are terminals'. Without notices every write reaches
  // the pair, as if a terminal were always there.
  notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices_ >= 0 && inotify_add_watch(notices_, terminalPath_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    CloseHandle(notices_);
  }
  terminalsOpen_ = 0;

  // Made beside the link and renamed over it, so that a terminal never finds
  // the name missing or pointing at a pair that is gone.
  const std::string made = link + ".new";
  unlink(made.c_str());
  if (symlink(terminalPath_.c_str(), made.c_str()) != 0) {
    reason = made + ": " + std::strerror(errno);
    Close();
    return false;
  }
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    unlink(made.c_str());
    reason = link + " exists and is not a link";
    Close();
    return false;
  }
  if (rename(made.c_str(), link.c_str()) != 0) {
    reason = link + ": " + std::strerror(errno);
    unlink(made.c_str());
    Close();
    return false;
  }
  link_ = link;
  return true;
}

void OwnPort::Close() {
  if (!link_.empty()) {
    // Only a link to this pair: after a stale-lock mishap another instance's
    // link would be left alone.
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlink(link_.c_str(), target.data(), target.size() - 1);
    if (length > 0 &&
        std::string(target.data(), static_cast<std::size_t>(length)) == terminalPath_) {
      unlink(link_.c_str());
    }
    link_.clear();
  }
  CloseHandle(notices_);
  CloseHandle(terminal_);
  CloseHandle(master_);
  CloseHandle(lock_);  // the lock goes with its last handle
  terminalPath_.clear();
  terminalsOpen_ = 0;
}

bool OwnPort::TerminalPresent() {
  if (notices_ < 0) {
    return master_ >= 0;
  }
  TakeNotices();
  return terminalsOpen_ > 0;
}

void OwnPort::TakeNotices() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool left = false;
  for (;;) {
    const ssize_t length = read(notices_, buffer.data(), buffer.size());
    if (length <= 0) {
      break;  // EAGAIN: nothing more
    }
    for (ssize_t at = 0; at < length;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      if ((event.mask & IN_OPEN) != 0) {
        ++terminalsOpen_;
      }
      if ((event.mask & IN_CLOSE) != 0 && terminalsOpen_ > 0) {
        --terminalsOpen_;
        left = left || terminalsOpen_ == 0;
      }
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Counts lost: a terminal is taken to be there until the next close.
        terminalsOpen_ = 1;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  if (left) {
    // The next terminal sees what the target sends from then on, not what
    // the last one left unread; and the line as no terminal set it.
    tcflush(terminal_, TCIFLUSH);
    MakeRaw(terminal_);
  }
}

}  // namespace platform
