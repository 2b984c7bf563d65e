#pragma once

// Text helpers that give the system's texts their exact forms.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// Texts inside the system are at most this long; joining texts cuts the result.
inline constexpr std::size_t kMaxText = 255;

std::string CutText(std::string_view text);

// "TRUE" or "FALSE".
std::string BoolText(bool value);
// Eight upper-case hexadecimal digits, zero-padded: 255 gives "000000FF".
std::string Hex8(std::uint32_t value);
// Shortest decimal form, with a minus sign for negative values.
std::string DecText(std::int32_t value);
// The text without leading and trailing characters of code 32 and below.
std::string TrimBlanks(std::string_view text);
// The host's upper-case form of one character.
char UpCaseChar(char c);

// The running program file's folder, ending in exactly one separator, by the
// host's rules (platform::ProgramFolderOf). Empty when there is no folder to
// look in: nothing is then looked up beside the program.
std::string ProgramFolder();

}  // namespace support
