#include "common/json_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norv {

namespace {

// Closes a descriptor when the read is over, however it ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where the text nests deeper than the limit: the offset of the bracket that
// goes one level too far, or -1. Brackets inside strings do not count.
std::ptrdiff_t too_deep_at(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return static_cast<std::ptrdiff_t>(i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return -1;
}

// The reader's report: "* Line L, Column C\n  message\n..." per error. Keeps
// the first error's place and message.
std::string first_error(const std::string& errs, const std::string& origin) {
  std::string first = errs.substr(0, errs.find('\n'));
  std::string message;
  const auto nl = errs.find('\n');
  if (nl != std::string::npos) {
    message = errs.substr(nl + 1);
    message = message.substr(0, message.find('\n'));
    while (!message.empty() && (message[0] == ' ' || message[0] == '\t')) message.erase(0, 1);
  }
  int line = 0, column = 0;
  if (std::sscanf(first.c_str(), "* Line %d, Column %d", &line, &column) == 2 && line > 0) {
    return origin + ":" + std::to_string(line) + ":" + std::to_string(column) +
           ": invalid JSON: " + (message.empty() ? first : message);
  }
  if (first.rfind("* ", 0) == 0) first = first.substr(2);
  return origin + ": invalid JSON: " + first + (message.empty() ? "" : ": " + message);
}

}  // namespace

bool read_text_file(const std::string& path, std::string& out, std::string& err) {
  // Non-blocking open: a FIFO at the path must not hold the caller up.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = "cannot read " + path + ": it is a folder, not a file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (r == 0) break;
    if (text.size() + static_cast<std::size_t>(r) > kMaxFileBytes) {
      err = "cannot read " + path + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
            " MiB";
      return false;
    }
    text.append(buf, static_cast<std::size_t>(r));
  }
  out.swap(text);
  return true;
}

bool parse_json_text(const std::string& text, const std::string& origin, JsonDialect dialect,
                     Json::Value& out, std::string& err) {
  const std::ptrdiff_t deep = too_deep_at(text, kMaxJsonDepth);
  if (deep >= 0) {
    err = origin + ":" + std::to_string(line_of_offset(text, deep)) +
          ": invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  Json::CharReaderBuilder b;
  Json::CharReaderBuilder::strictMode(&b.settings_);
  b["allowComments"] = dialect == JsonDialect::Configuration;
  b["collectComments"] = false;
  // A second guard behind the scan above: the reader stops rather than recurse.
  b["stackLimit"] = kMaxJsonDepth + 8;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errs;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &v, &errs);
  } catch (const std::exception& e) {
    err = origin + ": invalid JSON: " + e.what();
    return false;
  }
  if (!ok) {
    err = first_error(errs, origin);
    return false;
  }
  out.swap(v);
  return true;
}

int line_of_offset(const std::string& text, std::ptrdiff_t offset) {
  if (offset < 0) return 0;
  const std::size_t end = std::min(static_cast<std::size_t>(offset), text.size());
  int line = 1;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') ++line;
  return line;
}

}  // namespace norv
