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

// The folder part of a program path, with exactly one trailing '/', or empty
// when the path holds no separator.
std::string FolderOf(std::string_view programPath);
// The running program file's folder: FolderOf(the program path).
std::string ProgramFolder();

}  // namespace support
