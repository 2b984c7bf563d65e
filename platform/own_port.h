#pragma once

// Lanternway's own port on POSIX hosts: a pty pair it makes at Open, whose
// terminal end is linked under the port's name in the user's runtime folder
// (OwnPortFolder), so that any terminal program reaches the bridge through
// one stable path without other tools.
//
// The program keeps the terminal end open itself, so a terminal that closes
// never breaks the run. While no terminal has that end open, what is written
// to the port is dropped, as on a line with nobody listening; a terminal that
// leaves takes what it did not read with it, so the next one sees live output
// only. Terminals are seen coming and going through inotify on the terminal
// end's node.

#include <string>

namespace platform {

// "$XDG_RUNTIME_DIR/lanternway/" when XDG_RUNTIME_DIR is an absolute folder;
// else a private folder of the user's in the temporary folder
// ("$TMPDIR/lanternway-<uid>/", "/tmp/lanternway-<uid>/" without TMPDIR). Made when missing with
// mode 0700. Empty, with `reason` set, when the folder is not the user's own, is a link, or is open
// to others, or cannot be made.
std::string OwnPortFolder(std::string& reason);

class OwnPort {
 public:
  OwnPort() = default;
  ~OwnPort() { Close(); }
  OwnPort(const OwnPort&) = delete;
  OwnPort& operator=(const OwnPort&) = delete;

  // Makes the pair (raw, no echo) and links its terminal end at `link`, under
  // a lock on "<link>.lock" that this object holds. A link left by an
  // instance that ended without removing it is replaced. False, with
  // `reason`, when another instance holds the port, or the pair or the link
  // cannot be made.
  bool Make(const std::string& link, std::string& reason);
  // Removes the link (if it is still ours), closes the pair, drops the lock.
  void Close();

  bool IsOpen() const { return master_ >= 0; }
  // The pair's end the program reads and writes; -1 while closed.
  int Master() const { return master_; }
  // The terminal end's device, e.g. /dev/pts/4, and the link to it.
  const std::string& TerminalPath() const { return terminalPath_; }
  const std::string& LinkPath() const { return link_; }

  // Whether a terminal has the terminal end open. Takes the notices of
  // terminals coming and going since the last call (no waiting); when the last
  // one left, its unread bytes are dropped and the raw mode set again.
  bool TerminalPresent();

 private:
  void TakeNotices();

  int master_ = -1;
  int terminal_ = -1;  // the program's own hold on the terminal end
  int notices_ = -1;   // inotify, on the terminal end's node
  int lock_ = -1;
  int terminalsOpen_ = 0;
  std::string terminalPath_;
  std::string link_;
};

}  // namespace platform
