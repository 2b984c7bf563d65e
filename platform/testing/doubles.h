#pragma once

// Test doubles for the host-service seams. Each installs itself for the
// lifetime of the object, so a test declares the doubles it needs as locals.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/errors.h"
#include "platform/host_version.h"
#include "platform/message_dialog.h"
#include "platform/pending_messages.h"
#include "platform/performance_counter.h"
#include "platform/sleep.h"
#include "platform/web_address.h"

namespace platform::testing {

// Records every sleep instead of sleeping. Safe to call from several threads.
class RecordingSleeper final : public Sleeper {
 public:
  RecordingSleeper() : override_(SleeperSeam(), *this) {}

  void SleepMs(std::uint32_t milliseconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
  }
  std::vector<std::uint32_t> Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::uint64_t TotalMs() const {
    std::uint64_t total = 0;
    for (auto ms : Sleeps()) total += ms;
    return total;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sleeps_;
  ScopedOverride<Sleeper> override_;
};

// A counter whose frequency and readings the test sets. By default each Read
// returns the current value unchanged; `step` advances it after every read.
class ScriptedCounter final : public PerformanceCounter {
 public:
  explicit ScriptedCounter(std::int64_t ticksPerSecond = 10'000'000) : frequency(ticksPerSecond) {}

  bool Frequency(std::int64_t& ticksPerSecond) override {
    ticksPerSecond = frequency;
    return present;
  }
  bool Read(std::int64_t& ticks) override {
    ++reads;
    ticks = value;
    value += step;
    return present;
  }

  std::int64_t frequency;
  std::int64_t value = 0;
  std::int64_t step = 0;
  bool present = true;
  int reads = 0;
};

// Reports a fixed host version.
class FakeHostVersion final : public HostVersionQuery {
 public:
  explicit FakeHostVersion(HostVersion reported = {2, 10, 0})
      : version(reported), override_(HostVersionSeam(), *this) {}
  HostVersion Query() override { return version; }

  HostVersion version;

 private:
  ScopedOverride<HostVersionQuery> override_;
};

// Records every dialog and answers from a script (OK when the script is empty).
// A scripted answer of kThrow raises PlatformError instead.
class RecordingDialog final : public MessageDialog {
 public:
  struct Shown {
    std::string text;
    DialogKind kind;
    DialogButtons buttons;
    std::int32_t helpContext;
  };
  static constexpr int kThrow = -1;

  RecordingDialog() : override_(MessageDialogSeam(), *this) {}

  std::uint16_t Show(const std::string& text, DialogKind kind, DialogButtons buttons,
                     std::int32_t helpContext) override {
    shown.push_back({text, kind, buttons, helpContext});
    if (answers.empty()) return kResultOk;
    const int answer = answers.front();
    answers.pop_front();
    if (answer == kThrow) throw PlatformError("dialog cannot be shown");
    return static_cast<std::uint16_t>(answer);
  }

  std::vector<Shown> shown;
  std::deque<int> answers;

 private:
  ScopedOverride<MessageDialog> override_;
};

class CountingPump final : public MessagePump {
 public:
  CountingPump() : override_(MessagePumpSeam(), *this) {}
  void ProcessPendingMessages() override { ++count; }
  std::atomic<int> count{0};

 private:
  ScopedOverride<MessagePump> override_;
};

class RecordingWebOpener final : public WebOpener {
 public:
  RecordingWebOpener() : override_(WebOpenerSeam(), *this) {}
  void Open(const std::string& address) override { opened.push_back(address); }
  std::vector<std::string> opened;

 private:
  ScopedOverride<WebOpener> override_;
};

// Passes every call to the real loader and records the names asked for.
class RecordingLibraries final : public DynamicLibraries {
 public:
  RecordingLibraries()
      : real_(DynamicLibrarySeam().Get()), override_(DynamicLibrarySeam(), *this) {}

  LibraryHandle Open(const std::string& nameOrPath) override {
    opened.push_back(nameOrPath);
    LibraryHandle handle = real_.Open(nameOrPath);
    if (handle != nullptr) ++openCount;
    return handle;
  }
  void* Resolve(LibraryHandle library, const char* name) override {
    return real_.Resolve(library, name);
  }
  void Close(LibraryHandle library) override {
    if (library != nullptr) ++closeCount;
    real_.Close(library);
  }
  std::int32_t LastErrorCode() override { return real_.LastErrorCode(); }

  std::vector<std::string> opened;
  int openCount = 0;
  int closeCount = 0;

 private:
  DynamicLibraries& real_;
  ScopedOverride<DynamicLibraries> override_;
};

}  // namespace platform::testing
