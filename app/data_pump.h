#pragma once

// One tick of the data pump: everything the probe sent (waiting in the
// receive ring) goes to the PC port, then everything the PC port received
// goes to the probe in chunks.

#include <cstdint>

#include "app/com_port.h"

namespace app {

// Hands a chunk to the probe; the program's is probe::SendProbeData.
using ChunkSender = void (*)(std::int32_t count, const std::uint8_t* chunk);

inline constexpr std::int32_t kChunkBytes = 64;
inline constexpr std::int32_t kLargestChunk = 48;

// The smaller of 48 and the current probe's packet size less 4.
std::int32_t ChunkLimit();

// Ring to PC port: while the port is open each byte is written, while it is
// closed each is discarded. A port whose transmit buffer is full keeps the
// rest in the ring for the next tick, so nothing is lost while a terminal
// falls behind. PC port to probe: only while the port is open, chunk after
// chunk until no byte is ready.
void PumpTick(PcPort& port, ChunkSender send);

}  // namespace app
