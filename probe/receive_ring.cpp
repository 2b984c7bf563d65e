/*
 * Holds the process's only receive ring and returns a reference to it.
 */
#include "probe/receive_ring.h"

namespace probe {
namespace {

ReceiveRing gRing;

}  // namespace

ReceiveRing& TheReceiveRing() {
  return gRing;
}

}  // namespace probe
