#pragma once
#include <string>

namespace site {

// Where the status goes: the real standard output, kept apart from the
// driver's diagnostics (which own file descriptor 1).
class StatusOut {
 public:
  enum class Mode { Screen, Lines, Json };

  StatusOut(int fd, Mode mode) : fd_(fd), mode_(mode) {}
  Mode mode() const { return mode_; }
  bool broken() const { return broken_; }
  // The terminal's columns (80 when it tells none) and lines (0 when it
  // tells none).
  int width() const;
  int height() const;
  // Writes all of text; a reader that has gone marks the output broken.
  void write(const std::string& text);
  // A screenful: cursor home, each line cleared to its end, the rest of the
  // screen cleared, so a redraw does not flicker.
  void screen(const std::string& text);

 private:
  int fd_;
  Mode mode_;
  bool broken_ = false;
};

// How the status is shown: a screen on a terminal (unless plain), JSON lines
// with json, one line per round otherwise.
StatusOut::Mode status_mode(int fd, bool json, bool plain);

// The text cut to a number of characters (UTF-8 sequences kept whole), so a
// long message does not wrap and scroll the screen.
std::string cut_to_chars(const std::string& text, int width);

}  // namespace site
