// The RFC 2217 server without sockets: a recorded client session, Telnet's
// escaping and negotiation, subnegotiations in any pieces, the line the client
// may and may not change, and input that is not Telnet at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/console/rfc2217.h"

namespace {

using app::console::ProbeLineControl;
using app::console::Rfc2217Server;
using app::console::SerialControl;
using Bytes = std::vector<std::uint8_t>;

// Telnet's command codes from RFC 854. IAC (255) opens every command, so a data byte of 255 must
// travel as IAC IAC, and every test below relies on that doubling.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
                       NOP = 241;
// Option codes. COMPORT (44) is RFC 2217's COM-PORT-OPTION; BINARY, ECHO and SGA are the options
// the server either offers or refuses.
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, COMPORT = 44;

// A COM-PORT-OPTION subnegotiation with its IAC bytes doubled.
Bytes Sb(const Bytes& body) {
  Bytes out = {IAC, SB, COMPORT};
  // The worst case is every body byte being IAC and so doubled, plus the five framing bytes: IAC
  // SB COMPORT before the body and IAC SE after it.
  out.reserve(2 * body.size() + 5);
  for (const std::uint8_t byte : body) {
    out.push_back(byte);
    // Only body bytes are doubled. The closing IAC SE below stays single, because a doubled IAC
    // there would be read as a data 255 and the subnegotiation would never end.
    if (byte == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(SE);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Parts are joined in the order given, so a test reads as the sequence of pieces on the wire.
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Each byte is written in decimal with a trailing space, e.g. {255, 1} gives "255 1 ". Comparing
  // these strings makes a failing EXPECT print readable byte lists.
  for (const std::uint8_t byte : bytes) out += std::to_string(byte) + " ";
  return out;
}

// Records what the server asked of the line; takes everything.
struct RecordingControl : SerialControl {
  // The line starts at 115200 8N1. In RFC 2217's numbering, parity 1 means none and stop size 1
  // means one stop bit.
  std::int32_t baud = 115200;
  std::uint8_t dataSize = 8, parity = 1, stopSize = 1;
  std::vector<std::string> calls;
  // Each setter records the request, then keeps it only when it is nonzero. A zero request is RFC
  // 2217's query and returns the value in force, e.g. SetBaud(0) on a fresh control returns
  // 115200.
  std::int32_t SetBaud(std::int32_t requested) override {
    calls.push_back("baud " + std::to_string(requested));
    if (requested != 0) baud = requested;
    return baud;
  }
  std::uint8_t SetDataSize(std::uint8_t requested) override {
    calls.push_back("size " + std::to_string(requested));
    // The conditional assignment both stores the new value and returns it.
    return requested != 0 ? dataSize = requested : dataSize;
  }
  std::uint8_t SetParity(std::uint8_t requested) override {
    calls.push_back("parity " + std::to_string(requested));
    return requested != 0 ? parity = requested : parity;
  }
  std::uint8_t SetStopSize(std::uint8_t requested) override {
    calls.push_back("stop " + std::to_string(requested));
    return requested != 0 ? stopSize = requested : stopSize;
  }
  // Purge only records the call; tests compare the order of "purge N" entries with what the client
  // sent.
  void Purge(std::uint8_t which) override { calls.push_back("purge " + std::to_string(which)); }
};

// A server that has agreed BINARY and COM-PORT-OPTION with its client.
struct Agreed {
  // Members are built in declaration order, so control exists before the server is given it.
  RecordingControl control;
  Rfc2217Server server{control};
  Agreed() {
    Bytes data, reply;
    // Greeting's own bytes are dropped here. It must run first so that the client bytes below
    // answer the server's offers rather than being fresh requests needing replies.
    server.Greeting();
    // These bytes agree BINARY both ways and COM-PORT-OPTION. Without WILL COMPORT the server
    // ignores COM-PORT commands, as the last part of
    // BadSubnegotiationsAreDroppedAndWhatFollowsIsRead shows.
    server.Receive(Bytes{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COMPORT}, data, reply);
  }
  std::tuple<Bytes, Bytes> Feed(const Bytes& bytes) {
    // Fresh buffers on each call, so the tuple holds only what this piece produced. Callers that
    // want a whole session join the pieces themselves.
    Bytes data, reply;
    server.Receive(bytes, data, reply);
    return {data, reply};
  }
};

// What Debian's pyserial (3.5) sent as rfc2217:// client, recorded on a socket:
// open at 115200 8N1, write "hi\xff\r\n", set 1200 baud, then even parity,
// then reset_input_buffer. Its first requests either cross the server's
// greeting or answer it, as the reader thread is scheduled.
const Bytes kPyserialSettings = Cat({
    Sb({1, 0, 1, 194, 0}),
    Sb({2, 8}),
    Sb({3, 1}),
    Sb({4, 1}),
    Sb({5, 1}),
    Sb({5, 8}),
    Sb({5, 11}),
    Sb({12, 1}),
    Sb({12, 2}),
    {'h', 'i', IAC, IAC, '\r', '\n'},
    Sb({1, 0, 0, 4, 176}),
    Sb({2, 8}),
    Sb({3, 1}),
    Sb({4, 1}),
    Sb({5, 1}),
    Sb({1, 0, 0, 4, 176}),
    Sb({2, 8}),
    Sb({3, 3}),
    Sb({4, 1}),
    Sb({5, 1}),
    Sb({12, 1}),
});
// The server's replies to kPyserialSettings, in order. Each is the request's code plus 100, as RFC
// 2217 numbers server answers. The bytes 0, 1, 194, 0 are 0x01C200 = 115200 and 0, 0, 4, 176 are
// 0x04B0 = 1200, both echoed because both were accepted. The data between the requests produces no
// reply.
const Bytes kPyserialSettingsAnswered = Cat({
    Sb({101, 0, 1, 194, 0}),
    Sb({102, 8}),
    Sb({103, 1}),
    Sb({104, 1}),
    Sb({105, 1}),
    Sb({105, 8}),
    Sb({105, 11}),
    Sb({112, 1}),
    Sb({112, 2}),
    Sb({101, 0, 0, 4, 176}),
    Sb({102, 8}),
    Sb({103, 1}),
    Sb({104, 1}),
    Sb({105, 1}),
    Sb({101, 0, 0, 4, 176}),
    Sb({102, 8}),
    Sb({103, 3}),
    Sb({104, 1}),
    Sb({105, 1}),
    Sb({112, 1}),
});

// One ordering of a client's option negotiation, paired with the replies the server should give to
// it.
struct Session {
  const char* name;
  Bytes negotiation;
  Bytes answers;
};

TEST(Rfc2217, APyserialSessionSetsTheLineAndPassesItsData) {
  // In both orderings the only replies are WONT ECHO, because ECHO is refused, and WILL COMPORT,
  // answering DO COMPORT. The client's agreements to what the greeting offered need no answer.
  const Session sessions[] = {
      {"requestsCrossTheGreeting",
       {IAC,     DO,  ECHO, IAC,     WILL, SGA, IAC,    DO,  SGA,  IAC,   DO,
        COMPORT, IAC, WILL, COMPORT, IAC,  DO,  BINARY, IAC, WILL, BINARY},
       {IAC, WONT, ECHO, IAC, WILL, COMPORT}},
      {"requestsAnswerTheGreeting",
       {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, ECHO, IAC, DO, COMPORT},
       {IAC, WONT, ECHO, IAC, WILL, COMPORT}},
  };
  for (const Session& session : sessions) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(session.name) + (byteByByte ? ", byte by byte" : ", whole"));
      std::vector<std::tuple<std::int32_t, char, std::uint16_t>> sent;
      app::LineSettings settings;
      // The sender records each line the control sends as (rate, parity letter, data bits) and
      // returns true, reporting that the send worked.
      ProbeLineControl control(settings, [&](std::int32_t baud, char parity, std::uint16_t bits) {
        sent.emplace_back(baud, parity, bits);
        return true;
      });
      std::vector<int> purges;
      control.SetPurgeHandler([&](std::uint8_t which) { purges.push_back(which); });
      Rfc2217Server server(control);
      // The greeting offers BINARY and SGA in both directions and asks the client to DO COMPORT.
      EXPECT_EQ(Hex(server.Greeting()), Hex({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA,
                                             IAC, DO, SGA, IAC, DO, COMPORT}));
      const Bytes input = Cat({session.negotiation, kPyserialSettings});
      Bytes data, reply;
      if (byteByByte) {
        // Receive appends to data and reply, so one-byte calls must build the same output as one
        // whole call. That only holds if every command, subnegotiation and IAC pair survives being
        // cut anywhere.
        for (const std::uint8_t byte : input) server.Receive(Bytes{byte}, data, reply);
      } else {
        server.Receive(input, data, reply);
      }
      EXPECT_EQ(Hex(reply), Hex(Cat({session.answers, kPyserialSettingsAnswered})));
      // The doubled IAC in "hi\xff" arrives as one 255, and CR LF passes unchanged because BINARY
      // is in force.
      EXPECT_EQ(Hex(data), Hex({'h', 'i', IAC, '\r', '\n'}));
      EXPECT_TRUE(server.BinaryFromClient());
      EXPECT_TRUE(server.BinaryToClient());
      // Each change re-sends the line once; the settings pyserial repeats do
      // not.
      const std::vector<std::tuple<std::int32_t, char, std::uint16_t>> expected = {{1200, 'N', 8},
                                                                                   {1200, 'E', 8}};
      // The opening 115200 8N1 matches the line already in force, so nothing is sent. 1200 baud
      // sends once with parity N, then even parity sends again. The repeated 1200 and the repeated
      // settings are not sent.
      EXPECT_EQ(sent, expected);
      // Purges 1 and 2 come from the open and the final 1 from reset_input_buffer; purge values
      // are passed through unchanged.
      EXPECT_EQ(purges, (std::vector<int>{1, 2, 1}));
      EXPECT_EQ(control.Settings().BaudRate, 1200);
      EXPECT_EQ(control.Settings().ParityLetter, 'E');
    }
  }
}

TEST(Rfc2217, IacIsDoubledTowardsTheClientAndUndoubledFromIt) {
  struct Case {
    const char* name;
    Bytes plain;
    Bytes escaped;
  };
  const Case cases[] = {
      {"lone", {IAC}, {IAC, IAC}},
      {"pair", {IAC, IAC}, {IAC, IAC, IAC, IAC}},
      {"amid", {1, IAC, 2, 0xFE, 0xFB}, {1, IAC, IAC, 2, 0xFE, 0xFB}},
      {"none", {0, 1, '\r', 0}, {0, 1, '\r', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agreed server per case keeps BINARY in force, so the "none" case's CR NUL passes as
    // data instead of being folded to CR.
    Agreed a;
    // The leading 7 shows that Escape appends to what is already in the buffer.
    Bytes toClient = {7};
    a.server.Escape(c.plain, toClient);
    EXPECT_EQ(Hex(toClient), Hex(Cat({{7}, c.escaped})));
    // From the client, split anywhere, even between the two IACs.
    for (std::size_t cut = 0; cut <= c.escaped.size(); ++cut) {
      Bytes data, reply;
      // The same server takes every cut in turn. Any state left over from a half-read IAC pair
      // would corrupt the next cut's data.
      a.server.Receive(Bytes(c.escaped.begin(), c.escaped.begin() + cut), data, reply);
      a.server.Receive(Bytes(c.escaped.begin() + cut, c.escaped.end()), data, reply);
      EXPECT_EQ(Hex(data), Hex(c.plain)) << "cut at " << cut;
      // Escaped data never needs a reply.
      EXPECT_TRUE(reply.empty());
    }
  }
}

TEST(Rfc2217, ASubnegotiationSplitAtAnyByteGivesTheSameAnswers) {
  // A rate with IAC bytes in it, doubled inside the subnegotiation, between
  // data bytes; then a purge and an escaped IAC.
  const Bytes input = Cat({{'a'},
                           {IAC, SB, COMPORT, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE},
                           {'b'},
                           Sb({12, 3}),
                           {IAC, IAC, 'c'}});
  Agreed whole;
  // The rate bytes 0, 0, IAC IAC, IAC IAC undouble to 0, 0, 255, 255, which is 65535.
  // RecordingControl accepts it, and the answer repeats it doubled again.
  const auto [wholeData, wholeReply] = whole.Feed(input);
  EXPECT_EQ(Hex(wholeData), Hex({'a', 'b', IAC, 'c'}));
  EXPECT_EQ(Hex(wholeReply),
            Hex(Cat({{IAC, SB, COMPORT, 101, 0, 0, IAC, IAC, IAC, IAC, IAC, SE}, Sb({112, 3})})));
  EXPECT_EQ(whole.control.calls, (std::vector<std::string>{"baud 65535", "purge 3"}));
  // The input is 24 bytes, so the two cut points take 25 positions each. With first ≤ second that
  // gives 325 splits into three pieces, any of which may be empty.
  for (std::size_t first = 0; first <= input.size(); ++first) {
    for (std::size_t second = first; second <= input.size(); ++second) {
      Agreed split;
      auto [data, reply] = split.Feed(Bytes(input.begin(), input.begin() + first));
      for (const Bytes& piece : {Bytes(input.begin() + first, input.begin() + second),
                                 Bytes(input.begin() + second, input.end())}) {
        const auto [moreData, moreReply] = split.Feed(piece);
        data.insert(data.end(), moreData.begin(), moreData.end());
        reply.insert(reply.end(), moreReply.begin(), moreReply.end());
      }
      // ASSERT stops at the first failing split instead of reporting hundreds.
      ASSERT_EQ(data, wholeData) << "cuts at " << first << " and " << second;
      ASSERT_EQ(reply, wholeReply) << "cuts at " << first << " and " << second;
      ASSERT_EQ(split.control.calls, whole.control.calls);
    }
  }
}

// Each request, and what the server answers with the window's choices in
// force: the request when it is one of them, the value in force when not.
TEST(Rfc2217, TheLineChangesOnlyWithinTheWindowsChoices) {
  struct Case {
    const char* name;
    // Data bits of the line before the request; only the 9-bit case differs from 8.
    std::uint16_t runBits;
    Bytes request;
    Bytes answer;
    // Whether the request changes the line and so makes the control send it once.
    bool resent;
  };
  // Rates are big-endian, e.g. 0x2580 = 9600, 0x3840 = 14400 and 0x038400 = 230400. An answer
  // other than the request carries 0x01C200, the 115200 in force.
  const Case cases[] = {
      {"aListedRate", 8, {1, 0, 0, 0x25, 0x80}, {101, 0, 0, 0x25, 0x80}, true},
      {"theRateInForce", 8, {1, 0, 1, 0xC2, 0}, {101, 0, 1, 0xC2, 0}, false},
      {"aRateQuery", 8, {1, 0, 0, 0, 0}, {101, 0, 1, 0xC2, 0}, false},
      {"anUnlistedRate", 8, {1, 0, 0, 0x38, 0x40}, {101, 0, 1, 0xC2, 0}, false},
      {"aRateAboveTheFastest", 8, {1, 0, 3, 0x84, 0}, {101, 0, 1, 0xC2, 0}, false},
      {"aRateBeyondInt32", 8, {1, 0xFF, 0xFF, 0xFF, 0xFF}, {101, 0, 1, 0xC2, 0}, false},
      {"eightBits", 8, {2, 8}, {102, 8}, false},
      {"sevenBits", 8, {2, 7}, {102, 8}, false},
      {"fiveBits", 8, {2, 5}, {102, 8}, false},
      // RFC 2217 cannot ask for 9; the client's side of a 9-bit run is 8 bits,
      // as the window's PC port is, and asking 8 keeps the probe at 9.
      {"eightBitsInANineBitRun", 9, {2, 8}, {102, 8}, false},
      {"sizeQuery", 9, {2, 0}, {102, 8}, false},
      {"evenParity", 8, {3, 3}, {103, 3}, true},
      {"oddParity", 8, {3, 2}, {103, 2}, true},
      {"noParity", 8, {3, 1}, {103, 1}, false},
      {"markParity", 8, {3, 4}, {103, 1}, false},
      {"spaceParity", 8, {3, 5}, {103, 1}, false},
      {"unknownParity", 8, {3, 9}, {103, 1}, false},
      {"oneStopBit", 8, {4, 1}, {104, 1}, false},
      {"twoStopBits", 8, {4, 2}, {104, 1}, false},
      {"oneAndAHalfStopBits", 8, {4, 3}, {104, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With sendWorks false the sender fails, so a change the window would accept must come back as
    // the value still in force.
    for (const bool sendWorks : {true, false}) {
      app::LineSettings settings;
      settings.DataBits = c.runBits;
      std::vector<std::uint16_t> sentBits;
      ProbeLineControl control(settings, [&](std::int32_t, char, std::uint16_t bits) {
        sentBits.push_back(bits);
        return sendWorks;
      });
      Rfc2217Server server(control);
      Bytes data, reply;
      // WILL COMPORT alone is enough for the server to take commands. The reply is cleared so that
      // only the answer to the request is compared.
      server.Receive(Bytes{IAC, WILL, COMPORT}, data, reply);
      reply.clear();
      server.Receive(Sb(c.request), data, reply);
      // A line that could not be set is refused like any other: the answer
      // is the run's 115200 N.
      const Bytes inForce = c.request[0] == 1 ? Bytes{101, 0, 1, 0xC2, 0} : Bytes{103, 1};
      const Bytes answer = c.resent && !sendWorks ? inForce : c.answer;
      EXPECT_EQ(Hex(reply), Hex(Sb(answer))) << (sendWorks ? "sent" : "send failed");
      // The send is attempted once per accepted change, carrying the run's data bits, even when it
      // fails.
      EXPECT_EQ(sentBits,
                c.resent ? std::vector<std::uint16_t>{c.runBits} : std::vector<std::uint16_t>{});
    }
  }
}

// Flow control, DTR, RTS and BREAK are not the client's to change: each is
// answered with what is in force.
TEST(Rfc2217, SetControlAnswersTheSettingInForce) {
  // These are RFC 2217 SET-CONTROL values for no outbound flow control, BREAK off, DTR on, RTS on
  // and no inbound flow control.
  const std::uint8_t kNoFlow = 1, kBreakOff = 6, kDtrOn = 8, kRtsOn = 11, kNoInFlow = 14;
  // The table is indexed by the value asked, 0 to 19. The outbound flow values 0 to 3, 17 and 19
  // answer kNoFlow; BREAK 4 to 6 answer off; DTR 7 to 9 and RTS 10 to 12 answer on; the inbound
  // flow values 13 to 16 and 18 answer kNoInFlow.
  const std::uint8_t answers[] = {kNoFlow,   kNoFlow,   kNoFlow, kNoFlow,   kBreakOff,
                                  kBreakOff, kBreakOff, kDtrOn,  kDtrOn,    kDtrOn,
                                  kRtsOn,    kRtsOn,    kRtsOn,  kNoInFlow, kNoInFlow,
                                  kNoInFlow, kNoInFlow, kNoFlow, kNoInFlow, kNoFlow};
  for (std::uint8_t asked = 0; asked < 20; ++asked) {
    Agreed a;
    const auto [data, reply] = a.Feed(Sb({5, asked}));
    EXPECT_EQ(Hex(reply), Hex(Sb({105, answers[asked]}))) << "SET-CONTROL " << int{asked};
  }
  Agreed a;
  // 20 lies beyond the table and gets no reply at all.
  EXPECT_TRUE(std::get<1>(a.Feed(Sb({5, 20}))).empty()) << "an unknown SET-CONTROL value";
}

TEST(Rfc2217, TheOtherCommandsAreAnsweredAsTheRfcSays) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    std::vector<std::string> calls;
  };
  // The answer code 100 followed by the server's signature text.
  const Bytes signature = {100, 'l', 'a', 'n', 't', 'e', 'r', 'n', 'w',
                           'a', 'y', '-', 'b', 'r', 'i', 'd', 'g', 'e'};
  // Wrong lengths, purge values 0 and 4, the server's own code 101, unknown commands, other
  // options and an empty subnegotiation all get no reply and no control call. The default
  // line-state mask is 0, so a bare line poll gives 0. The modem poll's 0xB0 is CD, DSR and CTS
  // up, and a mask narrows it.
  const Case cases[] = {
      {"signatureQuery", Sb({0}), Sb(signature), {}},
      {"clientsSignature", Sb({0, 'x', 'y'}), {}, {}},
      {"purgeReceive", Sb({12, 1}), Sb({112, 1}), {"purge 1"}},
      {"purgeTransmit", Sb({12, 2}), Sb({112, 2}), {"purge 2"}},
      {"purgeBoth", Sb({12, 3}), Sb({112, 3}), {"purge 3"}},
      {"purgeOfNothing", Sb({12, 0}), {}, {}},
      {"purgeUnknown", Sb({12, 4}), {}, {}},
      {"lineStateMask", Sb({10, 0x60}), Sb({110, 0x60}), {}},
      {"modemStateMask", Sb({11, 0x30}), Sb({111, 0x30}), {}},
      // Polls: nothing is ever held back, and the modem lines are up. The
      // line state is masked to nothing until the client asks for it.
      {"lineStatePoll", Sb({6}), Sb({106, 0}), {}},
      {"lineStatePollMasked",
       Cat({Sb({10, 0xFF}), Sb({6})}),
       Cat({Sb({110, 0xFF}), Sb({106, 0x60})}),
       {}},
      {"modemStatePoll", Sb({7}), Sb({107, 0xB0}), {}},
      {"modemStatePollMasked",
       Cat({Sb({11, 0x10}), Sb({7})}),
       Cat({Sb({111, 0x10}), Sb({107, 0x10})}),
       {}},
      {"suspend", Sb({8}), {}, {}},
      {"serversOwnAnswer", Sb({101, 0, 0, 4, 176}), {}, {}},
      {"unknownCommand", Sb({42, 1}), {}, {}},
      {"shortRate", Sb({1, 0, 0, 4}), {}, {}},
      {"longRate", Sb({1, 0, 0, 4, 176, 0}), {}, {}},
      {"emptySize", Sb({2}), {}, {}},
      {"longParity", Sb({3, 1, 1}), {}, {}},
      {"otherOption", {IAC, SB, TTYPE, 0, IAC, SE}, {}, {}},
      {"empty", {IAC, SB, IAC, SE}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agreed a;
    // The trailing 'z' checks that the parser is back in data after every request, answered or
    // dropped.
    const auto [data, reply] = a.Feed(Cat({c.request, {'z'}}));
    EXPECT_EQ(Hex(reply), Hex(c.reply));
    EXPECT_EQ(a.control.calls, c.calls);
    EXPECT_EQ(Hex(data), Hex({'z'}));
  }
  Agreed a;
  // SUSPEND (8) sets ClientSuspended and RESUME (9) clears it, without any reply, as the "suspend"
  // case shows.
  a.Feed(Sb({8}));
  EXPECT_TRUE(a.server.ClientSuspended());
  a.Feed(Sb({9}));
  EXPECT_FALSE(a.server.ClientSuspended());
}

// RFC 854/855 and RFC 1143: unsupported options are refused, a request is
// answered only when it changes something, so no exchange can loop.
TEST(Rfc2217, NegotiationRefusesWhatItLacksAndNeverLoops) {
  struct Case {
    const char* name;
    Bytes fromClient;
    Bytes reply;
    bool binaryFromClient;
    bool binaryToClient;
  };
  // No Agreed here: each case starts just after the greeting. A DO BINARY after DONT is answered
  // WILL again, because it changes the state; a repeat of an agreement changes nothing and so gets
  // no answer.
  const Case cases[] = {
      {"greetingAccepted", {IAC, DO, BINARY, IAC, WILL, BINARY}, {}, true, true},
      {"greetingRefused", {IAC, DONT, BINARY, IAC, WONT, BINARY}, {}, false, false},
      {"echoRefused",
       {IAC, DO, ECHO, IAC, WILL, ECHO},
       {IAC, WONT, ECHO, IAC, DONT, ECHO},
       false,
       false},
      {"unknownRefusedEachTime",
       {IAC, WILL, TTYPE, IAC, WILL, TTYPE},
       {IAC, DONT, TTYPE, IAC, DONT, TTYPE},
       false,
       false},
      {"refusalOfTheUnknownIsQuiet", {IAC, WONT, TTYPE, IAC, DONT, TTYPE}, {}, false, false},
      {"agreedTwiceAnsweredOnce",
       {IAC, DO, BINARY, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, WILL, BINARY},
       {},
       true,
       true},
      {"withdrawnAfterAgreement",
       {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DONT, BINARY, IAC, WONT, BINARY, IAC, DONT,
        BINARY},
       {IAC, WONT, BINARY, IAC, DONT, BINARY},
       false,
       false},
      {"offeredAgainAfterWithdrawal",
       {IAC, DO, BINARY, IAC, DONT, BINARY, IAC, DO, BINARY},
       {IAC, WONT, BINARY, IAC, WILL, BINARY},
       false,
       true},
      {"otherCommandsIgnored", {IAC, NOP, IAC, 249, IAC, 246, IAC, SE}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingControl control;
    Rfc2217Server server(control);
    server.Greeting();
    // A second greeting is empty, so offers are never repeated.
    EXPECT_TRUE(server.Greeting().empty()) << "offered twice";
    Bytes data, reply;
    server.Receive(c.fromClient, data, reply);
    EXPECT_EQ(Hex(reply), Hex(c.reply));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(server.BinaryFromClient(), c.binaryFromClient);
    EXPECT_EQ(server.BinaryToClient(), c.binaryToClient);
  }
}

// Without BINARY, a bare CR is CR NUL on the wire (RFC 854); with it, every
// byte is itself.
TEST(Rfc2217, CrNulOnlyWhereBinaryIsNotInForce) {
  struct Case {
    const char* name;
    Bytes fromClient;
    Bytes toTarget;
    Bytes fromTarget;
    Bytes toClient;
  };
  // These servers have no BINARY. The client's CR NUL becomes CR, while a CR before anything else
  // passes as it is. The target's bare CR becomes CR NUL, including one at the very end.
  const Case textCases[] = {
      {"bareCr", {'a', '\r', 0, 'b'}, {'a', '\r', 'b'}, {'a', '\r', 'b'}, {'a', '\r', 0, 'b'}},
      {"crLf", {'\r', '\n'}, {'\r', '\n'}, {'\r', '\n'}, {'\r', '\n'}},
      {"crAtTheEnd", {'\r'}, {'\r'}, {'x', '\r'}, {'x', '\r', 0}},
      {"nulAlone", {0, 'a', 0}, {0, 'a', 0}, {0}, {0}},
      {"crCr", {'\r', '\r', 0, 0}, {'\r', '\r', 0}, {'\r', '\r'}, {'\r', 0, '\r', 0}},
  };
  for (const Case& c : textCases) {
    SCOPED_TRACE(c.name);
    RecordingControl control;
    Rfc2217Server server(control);
    Bytes data, reply, toClient;
    server.Receive(c.fromClient, data, reply);
    EXPECT_EQ(Hex(data), Hex(c.toTarget));
    server.Escape(c.fromTarget, toClient);
    EXPECT_EQ(Hex(toClient), Hex(c.toClient));
  }
  // A CR NUL split across reads is still one CR.
  RecordingControl control;
  Rfc2217Server text(control);
  Bytes data, reply;
  // The CR is delivered at once; the NUL in the next read is still recognised as its partner and
  // dropped.
  text.Receive(Bytes{'\r'}, data, reply);
  text.Receive(Bytes{0, 'a'}, data, reply);
  EXPECT_EQ(Hex(data), Hex({'\r', 'a'}));
  // In BINARY both ways nothing is added or taken.
  Agreed binary;
  const Bytes raw = {'\r', 0, '\r', '\r', '\n', 0};
  EXPECT_EQ(Hex(std::get<0>(binary.Feed(raw))), Hex(raw));
  Bytes toClient;
  binary.server.Escape(raw, toClient);
  EXPECT_EQ(Hex(toClient), Hex(raw));
}

TEST(Rfc2217, BadSubnegotiationsAreDroppedAndWhatFollowsIsRead) {
  struct Case {
    const char* name;
    Bytes garbage;
    Bytes reply;
  };
  Bytes oversized = {IAC, SB, COMPORT, 1};
  // The 10,000-byte body exceeds what the server buffers, so the whole subnegotiation is dropped.
  // The purge after it must still work.
  oversized.resize(4 + 10'000, 0x11);
  oversized.insert(oversized.end(), {IAC, SE});
  const Case cases[] = {
      {"oversized", oversized, {}},
      // Never closed: the command inside it ends it and is taken as one.
      {"unclosedThenNegotiation", {IAC, SB, COMPORT, 1, 0, IAC, DO, ECHO}, {IAC, WONT, ECHO}},
      {"unclosedThenData", {IAC, SB, COMPORT, 12, 1, IAC, NOP, 'q'}, {}},
      {"strayEnd", {IAC, SE}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agreed a;
    // Every case is followed by a purge and 'z', to show that parsing recovers and that the broken
    // request made no control call.
    const auto [data, reply] = a.Feed(Cat({c.garbage, Sb({12, 3}), {'z'}}));
    EXPECT_EQ(Hex(reply), Hex(Cat({c.reply, Sb({112, 3})})));
    EXPECT_EQ(a.control.calls, (std::vector<std::string>{"purge 3"}));
    // Garbage may leave other data bytes, so only the last one is checked.
    EXPECT_EQ(data.back(), 'z');
  }
  // Before the client agreed COM-PORT-OPTION, its commands are not taken.
  RecordingControl control;
  Rfc2217Server server(control);
  Bytes data, reply;
  // No WILL COMPORT came first, so the rate request is neither answered nor applied.
  server.Receive(Sb({1, 0, 0, 4, 176}), data, reply);
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(control.calls.empty());
}

TEST(Rfc2217, RandomBytesInRandomPiecesNeverBreakIt) {
  // The fixed seed makes every run feed the same bytes, so a failure can be reproduced.
  std::mt19937 random(2217);
  for (int round = 0; round < 50; ++round) {
    RecordingControl control;
    Rfc2217Server server(control);
    server.Greeting();
    Bytes data, reply;
    for (int piece = 0; piece < 200; ++piece) {
      // Mostly Telnet's own bytes, so that commands and subnegotiations start.
      Bytes bytes(random() % 40);
      for (std::uint8_t& byte : bytes) {
        // A quarter of the bytes are IAC, a quarter 240 to 255, a quarter option or command codes
        // 0 to 15, and a quarter any value.
        const auto pick = random() % 4;
        byte = pick == 0   ? IAC
               : pick == 1 ? static_cast<std::uint8_t>(240 + random() % 16)
               : pick == 2 ? static_cast<std::uint8_t>(random() % 16)
                           : static_cast<std::uint8_t>(random());
      }
      server.Receive(bytes, data, reply);
    }
    // It still reads a clean command and data afterwards.
    data.clear();
    reply.clear();
    // IAC SE closes any open subnegotiation and IAC NOP ends any pending command. WILL COMPORT
    // makes sure the option is agreed, whatever the noise did to it.
    server.Receive(Bytes{IAC, SE, IAC, NOP, IAC, WILL, COMPORT}, data, reply);
    reply.clear();
    server.Receive(Cat({Sb({12, 2}), {'k'}}), data, reply);
    EXPECT_EQ(Hex(reply), Hex(Sb({112, 2}))) << "round " << round;
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), 'k');
  }
}

}  // namespace
