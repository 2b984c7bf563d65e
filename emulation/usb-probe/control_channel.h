#pragma once

// The probe's control channel for scripts: a FIFO that takes one command a
// line (`echo unplug > path`), read on a thread of its own.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace usbprobe {

class ControlChannel {
 public:
  // Makes the FIFO at `path` (a FIFO left there by an earlier run is
  // replaced, any other file is not) and hands each line written to it to
  // `onLine`. Throws std::runtime_error when the FIFO cannot be made.
  ControlChannel(std::string path, std::function<void(std::string_view)> onLine);
  // Stops reading and removes the FIFO.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

 private:
  void Run();

  const std::string path_;
  const std::function<void(std::string_view)> onLine_;
  int fifo_ = -1;
  int stop_[2] = {-1, -1};  // a pipe whose write end stops the reader
  std::thread reader_;
};

}  // namespace usbprobe
