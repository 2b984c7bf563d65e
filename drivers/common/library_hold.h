#pragma once

// A reference the library takes on itself, so that the host loader keeps it
// mapped while threads of its own still run its code; and the folder the
// library was loaded from. One implementation per host (library_hold_*.cpp).

#include <string>

namespace drivers {

// Null when the library cannot be named; nothing is held then.
void* HoldThisLibrary();
// Gives back what HoldThisLibrary took; null does nothing.
void ReleaseThisLibrary(void* hold);

// The folder of the library's file, ending in the host's folder separator;
// empty when the library cannot be named.
std::string ThisLibraryFolder();

}  // namespace drivers
