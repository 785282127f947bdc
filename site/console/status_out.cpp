/*
 * Writes status text to a file descriptor in full, repaints a terminal screen in place with
 * control codes, and picks the output mode; after a failed write broken_ stays set and later
 * writes return at once.
 */
#include "site/console/status_out.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace site {

int StatusOut::width() const {
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int StatusOut::height() const {
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 0;
}

void StatusOut::write(const std::string& text) {
  if (broken_ || fd_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    // A signal that came before any byte went out is no failure: the same rest is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      broken_ = true;  // the reader has gone (a closed pipe)
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

void StatusOut::screen(const std::string& text) {
  std::string out = "\x1b[H";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    out.append(text, pos, end - pos);
    out += "\x1b[K";
    if (nl != std::string::npos) out += "\n";
    pos = end + 1;
  }
  out += "\x1b[J";
  write(out);
}

StatusOut::Mode status_mode(int fd, bool json, bool plain) {
  if (json) return StatusOut::Mode::Json;
  if (!plain && isatty(fd)) return StatusOut::Mode::Screen;
  return StatusOut::Mode::Lines;
}

std::string cut_to_chars(const std::string& text, int width) {
  int chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A UTF-8 continuation byte (10xxxxxx) belongs to the character before it, so the cut can fall
    // only in front of a lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == width) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace site
