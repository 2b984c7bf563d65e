// The candidate table against the files that name the probes for the system
// rather than for the program: the udev rule, the AppStream modaliases and the
// maintainer script of the Debian package, and the Windows driver notes. A
// design added to the table and missed there would install a package that
// cannot open it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "usb/probe_candidate_table.h"

namespace {

std::string SourceFile(const std::string& path) {
  std::ifstream file(std::string(LANTERNWAY_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// "1357" (or "15a2" with `lowercase`).
std::string Hex(std::int32_t id, bool lowercase = false) {
  char text[8];
  std::snprintf(text, sizeof text, lowercase ? "%04x" : "%04X", static_cast<unsigned>(id));
  return text;
}

// Every match of the pattern's groups in `text`, each joined by ':'.
std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (auto match = std::sregex_iterator(text.begin(), text.end(), expression);
       match != std::sregex_iterator(); ++match) {
    std::string joined;
    for (std::size_t group = 1; group < match->size(); ++group) {
      joined += (group > 1 ? ":" : "") + (*match)[group].str();
    }
    found.insert(joined);
  }
  return found;
}

TEST(ProbeCandidateTable, ThePackageGrantsAndNamesEveryCandidateAndNoOtherDevice) {
  std::set<std::string> lowercaseIds;
  std::set<std::string> uppercaseIds;
  std::set<std::string> vendors;
  for (const usb::ProbeCandidate& candidate : usb::kProbeCandidates) {
    lowercaseIds.insert(Hex(candidate.vendorId, true) + ":" + Hex(candidate.productId, true));
    uppercaseIds.insert(Hex(candidate.vendorId) + ":" + Hex(candidate.productId));
    vendors.insert(Hex(candidate.vendorId, true));
  }
  EXPECT_EQ(
      Matches(SourceFile("packaging/60-lanternway.rules"),
              R"re(ATTR\{idVendor\}=="(\w+)", ATTR\{idProduct\}=="(\w+)", TAG\+="uaccess")re"),
      lowercaseIds);
  EXPECT_EQ(Matches(SourceFile("packaging/lanternway.metainfo.xml.in"),
                    R"(<modalias>usb:v(\w+)p(\w+)d\*</modalias>)"),
            uppercaseIds);
  // It asks udev to apply the rule again to the devices of each vendor.
  const std::set<std::string> loops =
      Matches(SourceFile("packaging/maintainer-script"), R"(for vendor in ([\w ]+); do)");
  ASSERT_EQ(loops.size(), 1u);
  std::set<std::string> triggered;
  std::istringstream words(*loops.begin());
  for (std::string word; words >> word;) triggered.insert(word);
  EXPECT_EQ(triggered, vendors);
}

TEST(ProbeCandidateTable, TheWindowsDriverNotesGiveEachCandidatesIdsAndInterface) {
  const std::string notes = SourceFile("packaging/windows/WINUSB.txt");
  std::set<std::string> expected;
  for (const usb::ProbeCandidate& candidate : usb::kProbeCandidates) {
    const std::string interface = std::to_string(candidate.interfaceNumber);
    expected.insert(std::string(candidate.name) + ":" + Hex(candidate.vendorId) + ":" +
                    Hex(candidate.productId) + ":" + interface + ":" + "0" + interface);
  }
  // "    KESTRA                     15A2:0042          1 (MI_01)"
  EXPECT_EQ(Matches(notes, R"(\n    (\w+)[^\n]*? +(\w{4}):(\w{4}) +(\d+) \(MI_(\d\d)\))"),
            expected);
}

}  // namespace
