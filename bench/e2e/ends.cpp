/*
 * Gives a bench two ends to drive: a pty end, read and written directly with raw, non-blocking
 * I/O, and a target end that goes through functions of the simulated kit library.
 * KitSimCalls::Resolve looks those functions up by name once, and a TargetEnd then calls them for
 * its probe. PtyEnd owns its descriptor and closes it when destroyed. Both Read methods try a read
 * at once, wait only when nothing is there, and return 0 when the wait ends empty.
 */
#include "bench/e2e/ends.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
// Only a write that makes no progress for this long fails; a slow one does not.
constexpr auto kWriteStall = std::chrono::seconds(10);

template <class Function>
void ResolveOne(platform::LibraryHandle library, const char* name, Function& slot) {
  void* address = platform::ResolveSymbol(library, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("the simulated kit library lacks ") + name);
  }
  // Copies the looked-up address bit for bit into the function-pointer slot.
  std::memcpy(&slot, &address, sizeof slot);
}

}  // namespace

PtyEnd::PtyEnd(int fd) : fd_(fd) {}

PtyEnd::~PtyEnd() {
  if (fd_ >= 0) close(fd_);
}

bool PtyEnd::Write(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  Clock::time_point progress = Clock::now();
  while (done < count) {
    const ssize_t written = write(fd_, bytes + done, count - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      progress = Clock::now();
      continue;
    }
    // EAGAIN and EINTR mean try again after a wait; any other error fails at once.
    if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The clock restarts at each partial write, so only 10 s with no byte written fails.
    if (Clock::now() - progress > kWriteStall) return false;
    pollfd ready{fd_, POLLOUT, 0};
    poll(&ready, 1, 100);
  }
  return true;
}

std::size_t PtyEnd::Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
  ssize_t got = read(fd_, buffer, capacity);
  if (got > 0) return static_cast<std::size_t>(got);
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return 0;
  got = read(fd_, buffer, capacity);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void MakeRawNonBlocking(int fd) {
  termios raw{};
  if (tcgetattr(fd, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
  }
  // Non-blocking mode is set even when the descriptor is no terminal and tcgetattr fails.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int OpenRawPty(const std::string& path) {
  // O_NOCTTY keeps the pty from becoming the bench's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) MakeRawNonBlocking(fd);
  return fd;
}

KitSimCalls KitSimCalls::Resolve(platform::LibraryHandle library) {
  KitSimCalls calls;
  ResolveOne(library, "KitSim_FeedTarget", calls.feedTarget);
  ResolveOne(library, "KitSim_ReadTargetOutput", calls.readTargetOutput);
  ResolveOne(library, "KitSim_WaitTargetOutput", calls.waitTargetOutput);
  ResolveOne(library, "KitSim_SetPacing", calls.setPacing);
  ResolveOne(library, "KitSim_SetRecording", calls.setRecording);
  return calls;
}

bool TargetEnd::Write(const std::uint8_t* bytes, std::size_t count) {
  return calls_.feedTarget(probe_, bytes, static_cast<std::uint32_t>(count)) == KITSIM_OK;
}

std::size_t TargetEnd::Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
  std::uint32_t count = 0;
  const auto room = static_cast<std::uint32_t>(capacity);
  if (calls_.readTargetOutput(probe_, buffer, room, &count) == KITSIM_OK && count > 0) {
    return count;
  }
  // A failed wait, a timeout included, reads as no bytes.
  if (calls_.waitTargetOutput(probe_, 1, static_cast<std::uint32_t>(timeoutMs)) != KITSIM_OK) {
    return 0;
  }
  calls_.readTargetOutput(probe_, buffer, room, &count);
  return count;
}

}  // namespace bench
