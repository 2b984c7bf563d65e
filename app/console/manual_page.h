#pragma once

// lanternway-bridge's manual page (roff, section 1), made at build time from
// the rows --help prints, so that the two never tell different stories, and
// from the README's recipes, so that its examples are the tested ones.

#include <span>
#include <string>
#include <string_view>

namespace app::console {

// A message the window shows in a box during the open, which the bridge
// prints on standard error, taking the box's default answer.
struct MessageNote {
  std::string_view text;  // as printed; a name in capitals stands for a value
  std::string_view when;
  std::string_view answer;  // the button taken
};
std::span<const MessageNote> MessageNotes();

// One recipe of the README: the fenced block that follows the line
// "<!-- recipe: NAME -->".
struct Recipe {
  std::string_view name;
  std::string_view title;
  std::string_view introduction;
};
std::span<const Recipe> Recipes();

// The fenced block after the marker of `name` in `markdown`, without its
// fences; empty when there is none.
std::string RecipeBlock(std::string_view markdown, std::string_view name);

// The page. `readme` gives the recipes' blocks, `date` the month it is dated.
std::string ManualPage(std::string_view readme, std::string_view version, std::string_view date);

// `text` made safe to stand as roff text: backslashes, minus signs, and a
// control character at the start of a line.
std::string RoffText(std::string_view text);

}  // namespace app::console
