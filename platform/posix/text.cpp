#include "platform/text.h"

namespace platform {

char UpperAnsi(char c) {
  // The C locale's toupper, independent of whatever locale a toolkit set.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace platform
