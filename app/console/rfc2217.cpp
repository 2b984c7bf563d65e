#include "app/console/rfc2217.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "probe/channel_protocol.h"
#include "probe/probe_channel.h"

namespace app::console {
namespace {

// Telnet (RFC 854, 855).
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPortOption = 44;
constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';

// COM-PORT-OPTION commands (RFC 2217), as the client sends them; the server's
// answer carries the same command plus kServerOffset.
enum Command : std::uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kBreakOff = 6;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kRtsOn = 11;
constexpr std::uint8_t kNoInboundFlowControl = 14;

// Nothing is ever held back on the line: both transmit registers empty.
constexpr std::uint8_t kLineStateIdle = 0x40 | 0x20;
// Carrier, DSR and CTS on: there are no modem lines behind the bridge, and a
// client waiting for them to rise should not wait for ever.
constexpr std::uint8_t kModemStateReady = 0x80 | 0x20 | 0x10;

bool Supported(std::uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

void Put(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
  out.insert(out.end(), {kIac, verb, option});
}

void PutEscaped(std::vector<std::uint8_t>& out, std::uint8_t byte) {
  out.push_back(byte);
  if (byte == kIac) {
    out.push_back(kIac);
  }
}

void PutAnswer(std::vector<std::uint8_t>& out, std::uint8_t command,
               std::span<const std::uint8_t> value) {
  out.insert(out.end(),
             {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(command + kServerOffset)});
  for (const std::uint8_t byte : value) {
    PutEscaped(out, byte);
  }
  out.insert(out.end(), {kIac, kSe});
}

void PutAnswer(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint8_t value) {
  PutAnswer(out, command, std::span<const std::uint8_t>(&value, 1));
}

// The value in force for each SET-CONTROL value the client may send: flow
// control off, DTR and RTS on, BREAK off, whatever is asked.
bool ControlAnswer(std::uint8_t asked, std::uint8_t& answer) {
  switch (asked) {
    case 0:   // request the flow control setting
    case 1:   // no flow control
    case 2:   // XON/XOFF
    case 3:   // hardware
    case 17:  // DCD flow control
    case 19:  // DSR flow control
      answer = kNoFlowControl;
      return true;
    case 4:  // request BREAK
    case 5:  // BREAK on
    case 6:  // BREAK off
      answer = kBreakOff;
      return true;
    case 7:  // request DTR
    case 8:  // DTR on
    case 9:  // DTR off
      answer = kDtrOn;
      return true;
    case 10:  // request RTS
    case 11:  // RTS on
    case 12:  // RTS off
      answer = kRtsOn;
      return true;
    case 13:  // request the inbound flow control setting
    case 14:  // no inbound flow control
    case 15:  // inbound XON/XOFF
    case 16:  // inbound hardware
    case 18:  // DTR flow control
      answer = kNoInboundFlowControl;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> Rfc2217Server::Greeting() {
  std::vector<std::uint8_t> out;
  auto offer = [&](std::array<Option, 256>& side, std::uint8_t verb, std::uint8_t option) {
    if (side[option] == Option::kNo) {
      side[option] = Option::kWantYes;
      Put(out, verb, option);
    }
  };
  offer(local_, kWill, kBinary);
  offer(remote_, kDo, kBinary);
  offer(local_, kWill, kSuppressGoAhead);
  offer(remote_, kDo, kSuppressGoAhead);
  offer(remote_, kDo, kComPortOption);
  return out;
}

bool Rfc2217Server::BinaryFromClient() const {
  return remote_[kBinary] == Option::kYes;
}

bool Rfc2217Server::BinaryToClient() const {
  return local_[kBinary] == Option::kYes;
}

void Rfc2217Server::Negotiate(std::uint8_t verb, std::uint8_t option,
                              std::vector<std::uint8_t>& reply) {
  const bool offered = verb == kWill || verb == kDo;
  // WILL and WONT speak of the client's side of the option, DO and DONT of
  // ours.
  Option& state = (verb == kWill || verb == kWont) ? remote_[option] : local_[option];
  const std::uint8_t yes = (verb == kWill || verb == kWont) ? kDo : kWill;
  const std::uint8_t no = (verb == kWill || verb == kWont) ? kDont : kWont;
  if (offered) {
    if (!Supported(option)) {
      Put(reply, no, option);
    } else if (state == Option::kNo) {
      state = Option::kYes;
      Put(reply, yes, option);
    } else {
      // Our own request answered, or already in force: nothing to say.
      state = Option::kYes;
    }
  } else if (state == Option::kYes) {
    state = Option::kNo;
    Put(reply, no, option);
  } else {
    // A refusal of our request, or of what was never in force.
    state = Option::kNo;
  }
}

void Rfc2217Server::Receive(std::span<const std::uint8_t> fromClient,
                            std::vector<std::uint8_t>& dataForTarget,
                            std::vector<std::uint8_t>& replyToClient) {
  for (const std::uint8_t byte : fromClient) {
    switch (parse_) {
      case Parse::kData:
        if (byte == kIac) {
          parse_ = Parse::kIac;
        } else if (afterCr_ && byte == 0) {
          // NVT's CR NUL: a bare CR, already passed on.
          afterCr_ = false;
        } else {
          afterCr_ = byte == kCr && !BinaryFromClient();
          dataForTarget.push_back(byte);
        }
        break;
      case Parse::kIac:
        parse_ = Parse::kData;
        if (byte == kIac) {
          afterCr_ = false;
          dataForTarget.push_back(kIac);
        } else if (byte >= kWill && byte <= kDont) {
          verb_ = byte;
          parse_ = Parse::kVerb;
        } else if (byte == kSb) {
          sub_.clear();
          subOverflow_ = false;
          parse_ = Parse::kSub;
        }
        // Any other command (NOP, GA, BREAK, AYT, a stray SE...) asks nothing
        // of a serial line.
        break;
      case Parse::kVerb:
        parse_ = Parse::kData;
        Negotiate(verb_, byte, replyToClient);
        break;
      case Parse::kSub:
      case Parse::kSubIac:
        if (parse_ == Parse::kSub && byte == kIac) {
          parse_ = Parse::kSubIac;
          break;
        }
        if (parse_ == Parse::kSubIac && byte == kSe) {
          parse_ = Parse::kData;
          Subnegotiation(replyToClient);
          break;
        }
        if (parse_ == Parse::kSubIac && byte != kIac) {
          // IAC and a command inside a subnegotiation: it was never closed.
          // It is dropped and the command taken as one.
          parse_ = Parse::kIac;
          Receive(std::span<const std::uint8_t>(&byte, 1), dataForTarget, replyToClient);
          break;
        }
        parse_ = Parse::kSub;
        if (sub_.size() < kMostSubnegotiationBytes) {
          sub_.push_back(byte);
        } else {
          subOverflow_ = true;
        }
        break;
    }
  }
}

void Rfc2217Server::Subnegotiation(std::vector<std::uint8_t>& reply) {
  if (subOverflow_ || sub_.size() < 2 || sub_[0] != kComPortOption) {
    return;
  }
  // COM-PORT-OPTION only once agreed, in either direction.
  if (remote_[kComPortOption] != Option::kYes && local_[kComPortOption] != Option::kYes) {
    return;
  }
  ComPortCommand(sub_[1], std::span<const std::uint8_t>(sub_).subspan(2), reply);
}

void Rfc2217Server::ComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                                   std::vector<std::uint8_t>& reply) {
  // A command whose value has another length than the RFC gives it is not
  // understood and not answered.
  const bool oneByte = value.size() == 1;
  const std::uint8_t byte = oneByte ? value[0] : 0;
  switch (command) {
    case kSignature: {
      // With text it is the client's signature, which needs no answer.
      if (value.empty()) {
        const std::string_view text = kSignatureText;
        PutAnswer(reply, command,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
      }
      break;
    }
    case kSetBaudRate: {
      if (value.size() != 4) {
        break;
      }
      const std::uint32_t asked = (std::uint32_t{value[0]} << 24) |
                                  (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
                                  std::uint32_t{value[3]};
      // A rate beyond the control's range is one it cannot take: asked as a
      // query, it answers the rate in force.
      const auto rate = asked > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                            ? 0
                            : static_cast<std::int32_t>(asked);
      const auto inForce = static_cast<std::uint32_t>(std::max(control_.SetBaud(rate), 0));
      const std::uint8_t answer[] = {
          static_cast<std::uint8_t>(inForce >> 24), static_cast<std::uint8_t>(inForce >> 16),
          static_cast<std::uint8_t>(inForce >> 8), static_cast<std::uint8_t>(inForce)};
      PutAnswer(reply, command, answer);
      break;
    }
    case kSetDataSize:
      if (oneByte) {
        PutAnswer(reply, command, control_.SetDataSize(byte));
      }
      break;
    case kSetParity:
      if (oneByte) {
        PutAnswer(reply, command, control_.SetParity(byte));
      }
      break;
    case kSetStopSize:
      if (oneByte) {
        PutAnswer(reply, command, control_.SetStopSize(byte));
      }
      break;
    case kSetControl: {
      std::uint8_t answer = 0;
      if (oneByte && ControlAnswer(byte, answer)) {
        PutAnswer(reply, command, answer);
      }
      break;
    }
    case kNotifyLineState:
      // The server's own notification; from a client, taken as a poll.
      PutAnswer(reply, command, static_cast<std::uint8_t>(kLineStateIdle & lineStateMask_));
      break;
    case kNotifyModemState:
      PutAnswer(reply, command, static_cast<std::uint8_t>(kModemStateReady & modemStateMask_));
      break;
    case kFlowControlSuspend:
      clientSuspended_ = true;
      break;
    case kFlowControlResume:
      clientSuspended_ = false;
      break;
    case kSetLineStateMask:
      if (oneByte) {
        lineStateMask_ = byte;
        PutAnswer(reply, command, byte);
      }
      break;
    case kSetModemStateMask:
      if (oneByte) {
        modemStateMask_ = byte;
        PutAnswer(reply, command, byte);
      }
      break;
    case kPurgeData:
      if (oneByte && byte >= kRfcPurgeReceive && byte <= kRfcPurgeBoth) {
        control_.Purge(byte);
        PutAnswer(reply, command, byte);
      }
      break;
    default:
      // Unknown commands, and the server's own answers sent back: ignored.
      break;
  }
}

void Rfc2217Server::Escape(std::span<const std::uint8_t> fromTarget,
                           std::vector<std::uint8_t>& toClient) const {
  const bool binary = BinaryToClient();
  toClient.reserve(toClient.size() + fromTarget.size());
  for (std::size_t i = 0; i < fromTarget.size(); ++i) {
    const std::uint8_t byte = fromTarget[i];
    PutEscaped(toClient, byte);
    // An NVT's bare CR is CR NUL. A CR that ends the piece goes as CR NUL too,
    // so nothing waits for the next piece; an LF after it decodes the same.
    if (byte == kCr && !binary && (i + 1 == fromTarget.size() || fromTarget[i + 1] != kLf)) {
      toClient.push_back(0);
    }
  }
}

ProbeLineControl::ProbeLineControl(const LineSettings& settings, LineSender send)
    : settings_(settings), send_(std::move(send)) {}

std::int32_t ProbeLineControl::SetBaud(std::int32_t requested) {
  const bool offered =
      std::find(std::begin(kBaudRates), std::end(kBaudRates), requested) != std::end(kBaudRates);
  if (offered && requested != settings_.BaudRate &&
      send_(requested, settings_.ParityLetter, settings_.DataBits)) {
    settings_.BaudRate = requested;
  }
  return settings_.BaudRate;
}

std::uint8_t ProbeLineControl::SetDataSize(std::uint8_t /*requested*/) {
  // The client's side is 8 bits whatever the probe's is; no other size is
  // offered.
  return 8;
}

std::uint8_t ProbeLineControl::SetParity(std::uint8_t requested) {
  char letter = 0;
  switch (requested) {
    case kRfcParityNone:
      letter = 'N';
      break;
    case kRfcParityOdd:
      letter = 'O';
      break;
    case kRfcParityEven:
      letter = 'E';
      break;
    default:
      break;  // a query, MARK, SPACE or no parity at all
  }
  if (letter != 0 && letter != settings_.ParityLetter &&
      send_(settings_.BaudRate, letter, settings_.DataBits)) {
    settings_.ParityLetter = letter;
  }
  // As the probe takes the letter: anything but E and O is none.
  return settings_.ParityLetter == 'E'   ? kRfcParityEven
         : settings_.ParityLetter == 'O' ? kRfcParityOdd
                                         : kRfcParityNone;
}

std::uint8_t ProbeLineControl::SetStopSize(std::uint8_t /*requested*/) {
  return kRfcStopOne;
}

void ProbeLineControl::Purge(std::uint8_t which) {
  if (purge_) {
    purge_(which);
  }
}

bool ProbeLineControl::SendToProbe(std::int32_t baud, char parity, std::uint16_t dataBits) {
  // A probe away during the run gets the kept line when it comes back: the
  // line is the run's all the same.
  return probe::ChangeProbeLine(baud, parity, dataBits, kChangeTimeoutMs) ||
         probe::ChannelOpen().load();
}

}  // namespace app::console
