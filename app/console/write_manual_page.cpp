// Writes lanternway-bridge's manual page at build time.
//
// lanternway_bridge_manual <README.md> <page to write> <version> <date>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/console/manual_page.h"

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <README.md> <page> <version> <date>\n", argv[0]);
    return 2;
  }
  std::ifstream readmeFile(argv[1], std::ios::binary);
  if (!readmeFile) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::string readme((std::istreambuf_iterator<char>(readmeFile)),
                           std::istreambuf_iterator<char>());
  // A recipe the README lost would leave an empty example: refuse instead.
  for (const app::console::Recipe& recipe : app::console::Recipes()) {
    if (app::console::RecipeBlock(readme, recipe.name).empty()) {
      std::fprintf(stderr, "%s: %s has no recipe \"%.*s\"\n", argv[0], argv[1],
                   static_cast<int>(recipe.name.size()), recipe.name.data());
      return 1;
    }
  }
  std::ofstream page(argv[2], std::ios::binary | std::ios::trunc);
  page << app::console::ManualPage(readme, argv[3], argv[4]);
  page.close();
  if (!page) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
