/*
 * Parses the demo configuration text line by line into a DemoConfig, turning each line it cannot
 * use into a complaint prefixed with the source and line number, rather than failing. A # starts a
 * comment and blank lines are skipped. Pacing and journal lines set options, a later line
 * overriding an earlier one, and the first word of any other line must name a probe design. When
 * no probe line is usable, one maker probe is added.
 */
#include "drivers/kit-sim/demo_config.h"

#include <charconv>

namespace kitsim {
namespace {

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  ab c \r" the first non-blank is at 2 and the last at 6, so the result is "ab c".
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = Trimmed(line)).empty()) {
    const std::size_t end = line.find_first_of(" \t\f\v");
    words.push_back(line.substr(0, end));
    // The rest keeps its leading blank, which the next Trimmed call strips before the next word is
    // taken.
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return words;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

DemoConfig ParseDemoConfig(std::string_view text, std::string_view source,
                           std::vector<std::string>& complaints) {
  DemoConfig config;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Everything from the first # on is dropped, so a line that is only a comment comes out empty
    // and is skipped.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) {
      continue;
    }
    auto complain = [&](const std::string& what) {
      complaints.push_back(std::string(source) + ":" + std::to_string(lineNumber) + ": " + what);
    };
    if (words[0] == "pacing") {
      std::uint32_t rate = 0;
      const std::string_view value = words.size() == 2 ? words[1] : std::string_view();
      // With "pacing 9600" the rate is 9600. With "pacing 96k" last stops at k, and a value too
      // big for 32 bits sets error, so each gets the complaint. Both "pacing" alone and three
      // words give an empty value.
      const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), rate);
      if (value == "line") {
        config.pacing.reset();
      } else if (!value.empty() && error == std::errc() && last == value.data() + value.size()) {
        config.pacing = rate;
      } else {
        complain("pacing takes a rate in bytes a second or \"line\"; line ignored");
      }
      continue;
    }
    if (words[0] == "journal") {
      if (words.size() == 2) {
        config.journal = std::string(words[1]);
      } else {
        complain("journal takes one path, without blanks; line ignored");
      }
      continue;
    }
    const probemodel::ProbeDesign* design = probemodel::ProbeDesignNamed(words[0]);
    if (design == nullptr) {
      complain(Quoted(words[0]) + " names no probe design (maker, kestra or voskar); line ignored");
    } else if (words.size() > 1) {
      // The complaint does not drop the line: its first word still adds a probe.
      complain("one probe a line; " + Quoted(words[1]) + " and what follows it ignored");
      config.probes.push_back(design);
    } else {
      config.probes.push_back(design);
    }
  }
  // A file whose lines were all ignored still yields one probe.
  if (config.probes.empty()) {
    config.probes.push_back(probemodel::ProbeDesignNamed("maker"));
  }
  return config;
}

}  // namespace kitsim
