// The RFC 2217 server's reading of a client: any bytes, in any pieces.
//
// Input: one byte that picks the piece lengths' seed, then the client's bytes.
// The bytes go to a server once whole and once in pieces of 0 to 15 bytes
// chosen by the seed; both must give the same data for the target, the same
// answers and the same line. Checked besides: the line stays within the
// window's choices, the answers never outgrow what asked for them (no
// negotiation loops), and the target's bytes escaped for the client read back
// exactly through a server in BINARY.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "app/console/rfc2217.h"

namespace {

using app::console::ProbeLineControl;
using app::console::Rfc2217Server;
using Bytes = std::vector<std::uint8_t>;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "rfc2217: %s\n", what);
    std::abort();
  }
}

struct Run {
  ProbeLineControl control{app::LineSettings{},
                           [](std::int32_t, char, std::uint16_t) { return true; }};
  Rfc2217Server server{control};
  Bytes data;
  Bytes reply;
  Run() { reply = server.Greeting(); }
};

bool Chosen(const app::LineSettings& line) {
  return std::find(std::begin(app::kBaudRates), std::end(app::kBaudRates), line.BaudRate) !=
             std::end(app::kBaudRates) &&
         (line.ParityLetter == 'N' || line.ParityLetter == 'E' || line.ParityLetter == 'O') &&
         line.DataBits == 8 && line.StopBits == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  std::uint32_t seed = input[0];
  const std::span<const std::uint8_t> client(input + 1, size - 1);

  Run whole;
  whole.server.Receive(client, whole.data, whole.reply);

  Run pieces;
  for (std::size_t at = 0; at < client.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>((seed >> 16) % 16, client.size() - at);
    pieces.server.Receive(client.subspan(at, length), pieces.data, pieces.reply);
    at += length;
  }
  Check(pieces.data == whole.data, "the data depends on how the bytes were cut");
  Check(pieces.reply == whole.reply, "the answers depend on how the bytes were cut");
  Check(pieces.control.Settings().BaudRate == whole.control.Settings().BaudRate &&
            pieces.control.Settings().ParityLetter == whole.control.Settings().ParityLetter,
        "the line depends on how the bytes were cut");
  Check(Chosen(whole.control.Settings()), "the line left the window's choices");
  Check(whole.data.size() <= client.size(), "more data than the client sent");
  // The longest answer for the fewest bytes: SIGNATURE's 24 for its 6.
  Check(whole.reply.size() <= 15 + 4 * client.size(), "the answers outgrow the requests");

  // The data, sent back as the target's, reads back exactly.
  Run reader;
  Bytes ignored;
  reader.server.Receive(Bytes{255, 251, 0}, ignored, ignored);
  Bytes escaped;
  whole.server.Escape(whole.data, escaped);
  if (whole.server.BinaryToClient()) {
    reader.server.Receive(escaped, reader.data, ignored);
    Check(reader.data == whole.data, "escaped bytes did not read back");
  }
  return 0;
}
