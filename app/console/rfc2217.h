#pragma once

// The RFC 2217 server side of the headless bridge, without sockets: Telnet
// option negotiation, IAC escaping both ways, and the COM-PORT-OPTION
// commands, answered through a SerialControl. The listener feeds it what the
// client sent and what the target sent, and sends on what it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "app/data_pump.h"

namespace app::console {

// RFC 2217's codes for the line, as SET-DATASIZE, SET-PARITY and SET-STOPSIZE
// carry them. 0 asks for the value in force.
inline constexpr std::uint8_t kRfcParityNone = 1;
inline constexpr std::uint8_t kRfcParityOdd = 2;
inline constexpr std::uint8_t kRfcParityEven = 3;
inline constexpr std::uint8_t kRfcParityMark = 4;
inline constexpr std::uint8_t kRfcParitySpace = 5;
inline constexpr std::uint8_t kRfcStopOne = 1;
inline constexpr std::uint8_t kRfcStopTwo = 2;
inline constexpr std::uint8_t kRfcStopOneAndHalf = 3;
inline constexpr std::uint8_t kRfcPurgeReceive = 1;
inline constexpr std::uint8_t kRfcPurgeTransmit = 2;
inline constexpr std::uint8_t kRfcPurgeBoth = 3;

// What the server answers through. Each Set call takes the client's request
// (0: only asks) and returns the value now in force, which is the request when
// it was taken and the previous value when it was refused.
class SerialControl {
 public:
  virtual ~SerialControl() = default;
  virtual std::int32_t SetBaud(std::int32_t requested) = 0;
  virtual std::uint8_t SetDataSize(std::uint8_t requested) = 0;
  virtual std::uint8_t SetParity(std::uint8_t requested) = 0;
  virtual std::uint8_t SetStopSize(std::uint8_t requested) = 0;
  // kRfcPurgeReceive, kRfcPurgeTransmit or kRfcPurgeBoth.
  virtual void Purge(std::uint8_t which) = 0;
};

// One client connection's Telnet state. Not thread-safe: one thread feeds it.
//
// A listener makes one for each client it takes and sends Greeting() first.
// What Receive gives goes on as it comes: the data to the target, the answers
// to the client. The target's bytes go to the client through Escape. The
// SerialControl outlives the connections: the line a client set is the run's,
// and the next client finds it in force.
class Rfc2217Server {
 public:
  // The longest subnegotiation kept; a longer one is read to its end and
  // dropped.
  static constexpr std::size_t kMostSubnegotiationBytes = 64;
  static constexpr const char* kSignatureText = "lanternway-bridge";

  explicit Rfc2217Server(SerialControl& control) : control_(control) {}

  // The server's offers for a new connection: BINARY and SUPPRESS-GO-AHEAD
  // both ways, and COM-PORT-OPTION from the client.
  std::vector<std::uint8_t> Greeting();
  // Takes bytes from the client in any pieces: the data for the target is
  // appended to `dataForTarget`, the answers to `replyToClient`.
  void Receive(std::span<const std::uint8_t> fromClient, std::vector<std::uint8_t>& dataForTarget,
               std::vector<std::uint8_t>& replyToClient);
  // Appends the target's bytes, escaped for the client, to `toClient`.
  void Escape(std::span<const std::uint8_t> fromTarget, std::vector<std::uint8_t>& toClient) const;

  // True while the client has asked, with FLOWCONTROL-SUSPEND, that nothing be
  // sent to it.
  bool ClientSuspended() const { return clientSuspended_; }
  // Whether BINARY is in force in each direction.
  bool BinaryFromClient() const;
  bool BinaryToClient() const;

 private:
  // RFC 1143's states, without the queue: a request is never sent again while
  // one is pending, so no negotiation can loop.
  enum class Option : std::uint8_t { kNo, kYes, kWantYes };
  enum class Parse : std::uint8_t { kData, kIac, kVerb, kSub, kSubIac };

  void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  void Subnegotiation(std::vector<std::uint8_t>& reply);
  void ComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                      std::vector<std::uint8_t>& reply);

  SerialControl& control_;
  // Ours (WILL) and the client's (DO from us), by option number.
  std::array<Option, 256> local_{};
  std::array<Option, 256> remote_{};
  Parse parse_ = Parse::kData;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool subOverflow_ = false;
  // A CR from a client without BINARY went on; a NUL right after it is the
  // NVT's padding.
  bool afterCr_ = false;
  bool clientSuspended_ = false;
  std::uint8_t lineStateMask_ = 0;
  std::uint8_t modemStateMask_ = 0xFF;
};

// The run's line as the client may change it: only within the window's
// choices. An accepted change re-sends the probe's line.
//
// Rates: those of the window's list. Data size: 8 only, and an 8 never
// changes the probe's data bits: like the window's PC port, the client's side
// stays at 8 bits while a 9-bit run's probe keeps its 9 (RFC 2217 has no code
// for 9). Parity: none, odd, even (the window's three). Stop size: 1 only.
class ProbeLineControl : public SerialControl {
 public:
  // Sets the probe's line to the given one during the run; true when the run's
  // line is now that one.
  using LineSender = std::function<bool(std::int32_t baud, char parity, std::uint16_t dataBits)>;
  // The loop is held for a line change no longer than for a tick's writes: a
  // frame that needs longer stays the run's line and goes ahead of the next
  // frame the pump writes.
  static constexpr std::uint32_t kChangeTimeoutMs = kProbeBudgetMs;

  explicit ProbeLineControl(const LineSettings& settings, LineSender send = SendToProbe);

  std::int32_t SetBaud(std::int32_t requested) override;
  std::uint8_t SetDataSize(std::uint8_t requested) override;
  std::uint8_t SetParity(std::uint8_t requested) override;
  std::uint8_t SetStopSize(std::uint8_t requested) override;
  void Purge(std::uint8_t which) override;

  const LineSettings& Settings() const { return settings_; }
  // Whoever holds bytes on their way (the listener's queues) drops them here;
  // without a handler a purge has nothing to drop.
  void SetPurgeHandler(std::function<void(std::uint8_t which)> handler) {
    purge_ = std::move(handler);
  }

  static bool SendToProbe(std::int32_t baud, char parity, std::uint16_t dataBits);

 private:
  LineSettings settings_;
  LineSender send_;
  std::function<void(std::uint8_t)> purge_;
};

}  // namespace app::console
