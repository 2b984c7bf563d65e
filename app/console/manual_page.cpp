/*
 * Builds the roff source of the bridge's section-1 manual page as one string, section by section.
 * It draws on the option, exit and description tables of the options code, on its own two tables
 * of box messages and README recipes, and on fenced blocks cut out of a README text. ManualPage is
 * the only caller here of the small writers in the unnamed namespace. Paragraph, Tagged and Block
 * each append one roff request plus text passed through RoffText, while OptionTag builds tags that
 * already hold roff and are appended unescaped. RecipeBlock finds each example by the name in the
 * recipe table, so an example absent from the README text leaves an empty block rather than
 * failing.
 */
#include "app/console/manual_page.h"

#include <string>
#include <vector>

#include "app/console/options.h"
#include "app/window_texts.h"
#include "probe/probe_channel.h"
#include "support/clock.h"

namespace app::console {
namespace {

// Every box of the open sequence has OK as its only button, which the
// console's dialog takes.
constexpr std::string_view kOk = "OK";

// Listed in the order the NOTES section prints them, and each answer is printed after its
// when-text as the button taken. Entries whose text is a named constant take it from the headers
// included above, so the page quotes that constant's current text. The library warning is written
// out here, with NAME and CODE in capitals for the values.
constexpr MessageNote kMessageNotes[] = {
    {kProbeNoPermission,
     "After \"Failed to Open Tessaro USB. Plug DEMO board into PC via USB cable.\", when a "
     "probe is plugged in but this user may not open its USB device: the udev rule is missing, "
     "or the user is not logged in at the machine. The program then exits with status 3.",
     kOk},
    {kProbeHeldElsewhere,
     "After the same status text, when another program holds the probe's serial channel (on "
     "Windows also when another program has the device open). Exit status 3.",
     kOk},
    {kProbeNotOpened,
     "After the same status text, when a probe is plugged in but could not be opened for "
     "another reason. Exit status 3.",
     kOk},
    {kProbeWithoutWinUsb,
     "On Windows, after the same status text, when the probe's serial interface has a driver "
     "other than WinUSB bound to it. Exit status 3.",
     kOk},
    {probe::kFirmwareUpdateText,
     "During the open, when a maker's probe was found but its serial channel does not answer "
     "and a reset of its hardware interface through the debugger library failed; the reset is "
     "tried once more after the message.",
     kOk},
    {probe::kReplugNoticeText,
     "During the open, when no probe answered and a reset of a probe's hardware interface "
     "through the debugger library succeeded. The open goes on; should it fail, unplug and "
     "plug the board in again, then start the program again.",
     kOk},
    {"DLL Load Warning : NAME not assigned(CODE).",
     "During a hardware reset, once for each entry point that the debugger library "
     "fwrefreshunit.dll beside the program lacks (NAME), with the loader's error code (CODE). "
     "When any but the optional one is missing, the library is not used and no reset is made.",
     kOk},
    {support::MicroClock::kNoCounterText,
     "At the clock's first use, when the host has no high-resolution counter. The program has "
     "no such parameter (the text is the window's); the clock then counts its readings instead "
     "of time.",
     kOk},
};

// Each name must match a README marker "<!-- recipe: NAME -->" exactly, since RecipeBlock builds
// the marker from it. The title becomes a subsection heading and the introduction a paragraph
// before the block, in table order.
constexpr Recipe kRecipes[] = {
    {"ci-on-linux", "A CI job on Linux, on the demo",
     "From a build of the source tree, on the demo's simulated probe: start the bridge, wait "
     "for its terminal port, let a script talk to the target through it, and end the run "
     "with SIGTERM. Run it with bash -e, as CI runners do."},
    {"putty", "PuTTY on Windows, over raw TCP",
     "Start the bridge in a console; it prints \"Listening on 127.0.0.1:7000\". In PuTTY, "
     "choose the connection type Raw, the host 127.0.0.1 and the port 7000, and under "
     "Terminal set local echo and local line editing to \"Force off\": the target echoes what "
     "it receives."},
    {"pyserial", "pyserial over RFC 2217",
     "Start the bridge with --rfc2217 7000; a pyserial client reaches the target through it "
     "and sets the probe's line, here to 1200 baud, as it would a serial port's."},
};

// The option's name in bold, what it takes in italics; in the synopsis the
// two are kept on one line.
std::string OptionTag(std::string_view option, bool together = false) {
  // Splits at the first blank: "--bits 8|9" gives the bold name "--bits" and the italic argument
  // "8|9". An option with no blank, such as "--wait", is all name, since substr(0, npos) takes the
  // whole view.
  const std::size_t blank = option.find(' ');
  std::string tag = "\\fB" + RoffText(option.substr(0, blank)) + "\\fR";
  if (blank != std::string_view::npos) {
    tag += (together ? "\\ \\fI" : " \\fI") + RoffText(option.substr(blank + 1)) + "\\fR";
  }
  return tag;
}

void Paragraph(std::string& page, std::string_view text) {
  // Only the text is escaped, never the .PP request, so callers pass plain text.
  page += ".PP\n" + RoffText(text) + "\n";
}

void Tagged(std::string& page, std::string_view tag, std::string_view text) {
  // The tag is appended as given, not escaped: callers pass roff already, such as OptionTag's
  // output or a literal with \fB and \fR.
  page += ".TP\n" + std::string(tag) + "\n" + RoffText(text) + "\n";
}

void Block(std::string& page, std::string_view text) {
  // No-fill mode inside an indent keeps the block's lines and blanks as they are. The text must
  // end in a newline, as RecipeBlock's output does, or .fi would land on its last line; an empty
  // text gives an empty block.
  page += ".PP\n.RS\n.nf\n" + RoffText(text) + ".fi\n.RE\n";
}

}  // namespace

std::span<const MessageNote> MessageNotes() {
  return kMessageNotes;
}

std::span<const Recipe> Recipes() {
  return kRecipes;
}

// A backslash becomes \e, so the text cannot start escapes of its own, and each minus becomes \-,
// so options print as minus signs rather than hyphens.
std::string RoffText(std::string_view text) {
  std::string roff;
  bool lineStart = true;
  for (const char c : text) {
    // A period or apostrophe opening a line would be read as a request, so the zero-width \& goes
    // before it: ".foo" becomes "\&.foo".
    if (lineStart && (c == '.' || c == '\'')) {
      roff += "\\&";
    }
    if (c == '\\') {
      roff += "\\e";
    } else if (c == '-') {
      roff += "\\-";
    } else {
      roff += c;
    }
    // Set after every character, so only the first character of the text or one right after a
    // newline counts as a line start.
    lineStart = c == '\n';
  }
  return roff;
}

std::string RecipeBlock(std::string_view markdown, std::string_view name) {
  // The marker must be a whole line ending in "\n": a marker line ending in "\r\n" is not found,
  // and the block comes back empty.
  const std::string marker = "<!-- recipe: " + std::string(name) + " -->\n";
  std::size_t at = markdown.find(marker);
  if (at == std::string_view::npos) {
    return {};
  }
  at += marker.size();
  // The opening fence, with or without a language, on the next line.
  if (markdown.substr(at, 3) != "```") {
    return {};
  }
  // start is the newline ending the fence line, so a language after the backticks is skipped. end
  // is the newline before the closing fence, searched from start so the opening fence cannot match
  // itself.
  const std::size_t start = markdown.find('\n', at);
  const std::size_t end = markdown.find("\n```", start);
  if (start == std::string_view::npos || end == std::string_view::npos) {
    return {};
  }
  // Takes the text from the first line after the opening fence through the newline before the
  // closing one, so the block ends in a newline. When the closing fence follows at once, end
  // equals start and the result is empty.
  return std::string(markdown.substr(start + 1, end - start));
}

std::string ManualPage(std::string_view readme, std::string_view version, std::string_view date) {
  // A roff comment line, which does not print.
  std::string page = ".\\\" Made at build time from the rows of lanternway-bridge --help.\n";
  // date and version go into the quoted .TH arguments as given, not through RoffText.
  page += ".TH LANTERNWAY\\-BRIDGE 1 \"" + std::string(date) + "\" \"Lanternway " +
          std::string(version) + "\" \"User Commands\"\n";
  page +=
      ".SH NAME\nlanternway\\-bridge \\- bridge a debug probe's serial channel to a PC serial "
      "port or a TCP port, without a window\n";

  // .nh and .ad l turn off hyphenation and justification so option names are neither split nor
  // stretched; .ad and .hy after the loop turn them back on.
  page += ".SH SYNOPSIS\n.nh\n.ad l\n";
  // Two passes over the same rows. The first writes the run form with each non-alone option in
  // brackets. The second starts a new line and joins the alone options with "| ", as in --list |
  // --help | --version; separator starts empty on each pass.
  for (const bool alone : {false, true}) {
    page += alone ? ".br\n.B lanternway\\-bridge\n" : ".B lanternway\\-bridge\n";
    const char* separator = "";
    for (const OptionRow& row : OptionRows()) {
      if (row.alone != alone) continue;
      page += alone ? separator + OptionTag(row.option, true) + "\n"
                    : "[" + OptionTag(row.option, true) + "]\n";
      separator = "| ";
    }
  }
  page += ".ad\n.hy\n";

  page += ".SH DESCRIPTION\n";
  Paragraph(page, Description());
  Paragraph(page,
            "During the run it behaves as the window does: a PC port that goes away is waited "
            "for and opened again when it comes back (\"COM Port lost.\"), and a probe unplugged "
            "and plugged in again is taken again. The run ends by itself only when the probe "
            "stops answering.");

  page += ".SH OPTIONS\n";
  // Every help row becomes an entry, in the same order. A row with a default gets " Default:
  // VALUE." after its text, as "Default: 115200." for --baud, while an empty default adds nothing.
  for (const OptionRow& row : OptionRows()) {
    std::string text(row.text);
    if (!row.defaultValue.empty()) {
      text += " Default: " + std::string(row.defaultValue) + ".";
    }
    Tagged(page, OptionTag(row.option), text);
  }
  Paragraph(page,
            "A value follows its option as the next argument or after \"=\" "
            "(--baud=9600); the last of an option given twice counts.");

  page += ".SH \"EXIT STATUS\"\n";
  for (const ExitRow& row : ExitRows()) {
    // The status number, turned to text and set in bold, is the tag; the row text is escaped by
    // Tagged.
    Tagged(page, "\\fB" + std::to_string(row.status) + "\\fR", row.text);
  }

  page += ".SH FILES\n";
  // These tags hold roff already: the path in italics and the trailing n in roman, standing for
  // the port number.
  Tagged(page, "\\fI/usr/lib/lanternway/COM\\fRn",
         "A link or file named COMn in the program's folder: the port COMn, before any other. "
         "Only root may write there.");
  Tagged(page, "\\fI~/.config/lanternway/COM\\fRn",
         "The user's link named COMn to a serial device (/dev/serial/by-id/..., /dev/ttyS0), "
         "in $XDG_CONFIG_HOME/lanternway/ when XDG_CONFIG_HOME is set.");
  Tagged(page, "\\fI$XDG_RUNTIME_DIR/lanternway/COM\\fRn",
         "Lanternway's own port: the link to the terminal end of the pseudo-terminal pair made "
         "at the open, printed as \"Terminal port: <path>\" and removed when the run closes; "
         "/tmp/lanternway-UID/COMn (or the same under $TMPDIR) without XDG_RUNTIME_DIR. A "
         "terminal program on the same machine uses it.");
  Tagged(page, "\\fI/usr/lib/lanternway/WDAPI900.DLL\\fR",
         "The USB driver library (over libusb), loaded from the program's folder.");
  Tagged(page, "\\fI/usr/lib/lanternway/fwrefreshunit.dll\\fR",
         "The debugger library, loaded only to reset a probe whose serial channel does not "
         "answer.");
  Tagged(page, "\\fI/lib/udev/rules.d/60-lanternway.rules\\fR",
         "Gives the user logged in at the machine access to the probes.");

  page += ".SH ENVIRONMENT\n";
  Tagged(page, "\\fBXDG_RUNTIME_DIR\\fR", "Where Lanternway's own port is linked.");
  Tagged(page, "\\fBXDG_CONFIG_HOME\\fR",
         "The user's port folder is lanternway/ in it; ~/.config/lanternway/ when it is unset "
         "or not an absolute path.");
  Tagged(page, "\\fBTMPDIR\\fR",
         "Where Lanternway's own port is linked when XDG_RUNTIME_DIR is unset (/tmp when this "
         "is unset too).");

  page += ".SH EXAMPLES\n";
  // One subsection per recipe in table order. The block comes from readme, so with an empty readme
  // the headings and introductions remain and the examples are empty.
  for (const Recipe& recipe : Recipes()) {
    page += ".SS \"" + RoffText(recipe.title) + "\"\n";
    Paragraph(page, recipe.introduction);
    Block(page, RecipeBlock(readme, recipe.name));
  }

  page += ".SH NOTES\n";
  Paragraph(page,
            "The messages the window shows in a box during the open are printed on standard "
            "error, one a line, after the status text, and the box's default answer is taken. "
            "They are:");
  for (const MessageNote& note : MessageNotes()) {
    // Each message becomes a bold paragraph with its circumstances indented below it; the text,
    // the when-text and the answer are each escaped.
    page += ".PP\n\\fB" + RoffText(note.text) + "\\fR\n.RS\n" + RoffText(note.when) +
            " Answer taken: " + RoffText(note.answer) + ".\n.RE\n";
  }

  page += ".SH \"SEE ALSO\"\n.BR lanternway (1)\n";
  return page;
}

}  // namespace app::console
