// lanternway-bridge's option table in the three places a user reads it: its
// --help, its manual page as man shows it (the page the build wrote, run
// through groff), and the README; and the README's recipes in the page's
// examples.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/console/manual_page.h"
#include "app/console/options.h"

namespace {

using app::console::ExitRows;
using app::console::MessageNotes;
using app::console::OptionRows;

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs of blanks and line ends as one blank: what a reader sees of wrapped text.
std::string Flat(std::string_view text) {
  std::string flat;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (flat.empty() || flat.back() == ' ')) continue;
    flat += blank ? ' ' : c;
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat;
}

// Every row's option, default and text, and every exit status's, in `shown`
// (flattened); `what` names where.
void ExpectEveryRow(const std::string& shown, const char* what) {
  for (const auto& row : OptionRows()) {
    EXPECT_NE(shown.find(Flat(row.option)), std::string::npos) << what << ": " << row.option;
    EXPECT_NE(shown.find(Flat(row.text)), std::string::npos) << what << ": " << row.text;
    if (!row.defaultValue.empty()) {
      EXPECT_NE(shown.find(std::string(row.defaultValue)), std::string::npos)
          << what << ": the default of " << row.option;
    }
  }
  for (const auto& row : ExitRows()) {
    EXPECT_NE(shown.find(std::to_string(row.status) + " " + Flat(row.text)), std::string::npos)
        << what << ": exit status " << row.status;
  }
}

TEST(BridgeHelp, HoldsEveryRowWithinATerminalsWidth) {
  const std::string help = app::console::HelpText();
  ExpectEveryRow(Flat(help), "--help");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_FALSE(line.ends_with(' ')) << "trailing blanks: " << line;
  }
  EXPECT_TRUE(app::console::UsageLine().starts_with("Usage: lanternway-bridge [--port COMn|PATH]"));
}

// The page as `man` shows it, on one long line per paragraph; groff's
// warnings (which lintian reports too) in `warnings`.
std::string Rendered(const std::string& page, std::string& warnings) {
  const std::filesystem::path errors =
      std::filesystem::temp_directory_path() /
      ("lanternway-manual-page-warnings-" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  const std::string command = std::string(GROFF) +
                              " -man -Tascii -ww -rLL=2000n -rHY=0 -P-c -P-b -P-u -P-o " + page +
                              " 2>" + errors.string();
  std::string shown;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
      shown.append(chunk, got);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  warnings = Read(errors.string());
  std::filesystem::remove(errors);
  return shown;
}

TEST(BridgeManualPage, ShowsEveryRowMessageAndRecipeAsManShowsIt) {
  std::string warnings;
  const std::string shown = Flat(Rendered(LANTERNWAY_BRIDGE_MANUAL_PAGE, warnings));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(warnings, "");
  ExpectEveryRow(shown, "the manual page");
  for (const auto& note : MessageNotes()) {
    EXPECT_NE(shown.find(Flat(note.text)), std::string::npos) << note.text;
    EXPECT_NE(shown.find(Flat(note.when)), std::string::npos) << note.when;
  }
  const std::string readme = Read(std::string(LANTERNWAY_SOURCE_DIR) + "/README.md");
  for (const auto& recipe : app::console::Recipes()) {
    const std::string block = app::console::RecipeBlock(readme, recipe.name);
    ASSERT_NE(block, "") << recipe.name;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(shown.find(Flat(line)), std::string::npos) << recipe.name << ": " << line;
    }
  }
  for (const std::string_view section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT",
        "EXAMPLES", "NOTES"}) {
    EXPECT_NE(shown.find(std::string(" ") + std::string(section) + " "), std::string::npos)
        << section;
  }
}

TEST(BridgeReadme, ItsOptionTableNamesEveryOption) {
  const std::string readme = Read(std::string(LANTERNWAY_SOURCE_DIR) + "/README.md");
  for (const auto& row : OptionRows()) {
    const std::string_view name = row.option.substr(0, row.option.find(' '));
    EXPECT_NE(readme.find("| `" + std::string(name)), std::string::npos) << name;
  }
}

TEST(BridgeManualPage, TakesARecipeOnlyFromAFencedBlockRightAfterItsMarker) {
  const struct {
    const char* markdown;
    const char* block;
  } cases[] = {
      {"text\n<!-- recipe: ci-on-linux -->\n```sh\na\n  b\n```\nafter\n", "a\n  b\n"},
      {"<!-- recipe: ci-on-linux -->\n```\nonly\n```", "only\n"},
      // The marker of another recipe, or prose between marker and block.
      {"<!-- recipe: putty -->\n```sh\nno\n```\n", ""},
      {"<!-- recipe: ci-on-linux -->\nprose\n```sh\nno\n```\n", ""},
      // A block never closed.
      {"<!-- recipe: ci-on-linux -->\n```sh\nopen\n", ""},
  };
  for (const auto& taken : cases) {
    EXPECT_EQ(app::console::RecipeBlock(taken.markdown, "ci-on-linux"), taken.block)
        << taken.markdown;
  }
}

}  // namespace
