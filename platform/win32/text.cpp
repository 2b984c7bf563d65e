#include "platform/text.h"

#include <windows.h>

namespace platform {

char UpperAnsi(char c) {
  // CharUpperA takes a pointer whose high word is zero for one character and
  // answers that character upper-cased by the system code page.
  const auto code = static_cast<ULONG_PTR>(static_cast<unsigned char>(c));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the character is the "pointer".
  const auto upper = reinterpret_cast<ULONG_PTR>(CharUpperA(reinterpret_cast<LPSTR>(code)));
  return static_cast<char>(static_cast<unsigned char>(upper & 0xFFu));
}

}  // namespace platform
