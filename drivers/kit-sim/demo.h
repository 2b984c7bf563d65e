#pragma once

namespace kitsim {

// Reads the demo configuration beside the library, once per loaded copy, and
// when there is one plugs in its probes and sets their targets playing (see
// demo.cpp). Called by WDU_Init before it opens the driver, so that the demo's
// probes are present at the first init.
void PrepareDemo();

}  // namespace kitsim
