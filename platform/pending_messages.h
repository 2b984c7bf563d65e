#pragma once

#include "platform/seam.h"

namespace platform {

// Lets the window's event loop handle what is pending, once, and returns.
// Without a window toolkit there is nothing to process.
class MessagePump {
 public:
  virtual void ProcessPendingMessages() = 0;

 protected:
  ~MessagePump() = default;
};

Seam<MessagePump>& MessagePumpSeam();

inline void ProcessPendingMessages() {
  MessagePumpSeam().Get().ProcessPendingMessages();
}

}  // namespace platform
