#pragma once

namespace platform {

// The host's single-byte upper-casing of one character: the C locale on POSIX,
// the system code page on Windows.
char UpperAnsi(char c);

}  // namespace platform
