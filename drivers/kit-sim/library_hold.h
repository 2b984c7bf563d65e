#pragma once

// A reference the library takes on itself, so that the host loader keeps it
// mapped while threads of its own still run its code.

namespace kitsim {

// Null when the library cannot be named; nothing is held then.
void* HoldThisLibrary();
// Gives back what HoldThisLibrary took; null does nothing.
void ReleaseThisLibrary(void* hold);

}  // namespace kitsim
