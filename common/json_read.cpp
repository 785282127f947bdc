/*
 * Reads text files and strict JSON, and checks the parsed values with messages that name the
 * place. Files and syntax report failure through a false result and err, while the value checks
 * throw a JsonProblem through json_fail. Such a problem carries the key path and a pointer to the
 * value at fault; problem_text turns it into one line, using the original text to find the line
 * number. The checks therefore need the parsed document, and problem_text the very text it came
 * from.
 */
#include "common/json_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/edit_distance.h"

namespace norv {

namespace {

// Closes a descriptor when the read is over, however it ends.
struct Fd {
  int fd;
  // A failed open leaves -1 here, which must not be closed.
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
      // The character after a backslash is skipped whatever it is, so \" does not end the string
      // and the second backslash of a pair does not escape what follows.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" gives offset 2, the third bracket.
      if (++depth > limit) return static_cast<std::ptrdiff_t>(i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Surplus closing brackets are ignored here, so depth never goes negative; the reader
      // reports them.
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
  // Both numbers must be found for the "origin:line:column" form; otherwise the reader's first
  // line is passed on without its "* ".
  if (std::sscanf(first.c_str(), "* Line %d, Column %d", &line, &column) == 2 && line > 0) {
    return origin + ":" + std::to_string(line) + ":" + std::to_string(column) +
           ": invalid JSON: " + (message.empty() ? first : message);
  }
  if (first.rfind("* ", 0) == 0) first = first.substr(2);
  return origin + ": invalid JSON: " + first + (message.empty() ? "" : ": " + message);
}

}  // namespace

// out is replaced only when the whole file has been read; on failure it keeps its old content and
// err says why.
bool read_text_file(const std::string& path, std::string& out, std::string& err) {
  // Non-blocking open: a FIFO at the path must not hold the caller up.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Asks about the opened descriptor rather than the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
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
      // A signal interrupted the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      err = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (r == 0) break;
    // Checked against the bytes really read, before they are appended, so a file that grows during
    // the read is held to the limit as well.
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

// Nesting is checked first, then the syntax, then what follows the value; out is changed only when
// all three pass.
bool parse_json_text(const std::string& text, const std::string& origin, JsonDialect dialect,
                     Json::Value& out, std::string& err) {
  // Done ahead of the parse because the reader recurses once per level, and deep nesting could use
  // up the stack.
  const std::ptrdiff_t deep = too_deep_at(text, kMaxJsonDepth);
  if (deep >= 0) {
    err = origin + ":" + std::to_string(line_of_offset(text, deep)) +
          ": invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  Json::CharReaderBuilder b;
  // Has to come before the settings below: strict mode sets some of the same keys and would
  // overwrite them.
  Json::CharReaderBuilder::strictMode(&b.settings_);
  b["allowComments"] = dialect == JsonDialect::Configuration;
  b["collectComments"] = false;
  // A second guard behind the scan above: the reader stops rather than recurse.
  b["stackLimit"] = kMaxJsonDepth + 8;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errs;
  bool ok = false;
  // The reader throws, instead of returning false, when its stack limit is exceeded.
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
  // The reader takes a NUL for the end of the text: anything after the
  // value up to there is checked already, the NUL and what follows it not.
  const std::size_t nul = text.find('\0', static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, v.getOffsetLimit())));
  if (nul != std::string::npos) {
    const std::size_t newline = text.rfind('\n', nul);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    err = origin + ":" + std::to_string(line_of_offset(text, static_cast<std::ptrdiff_t>(nul))) + ":" +
          std::to_string(nul - line_start + 1) + ": invalid JSON: a NUL byte after the value";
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

// Never returns, and the checks below rely on that: they go on to use the value without a further
// test. The pointer is kept as it is, so the document must still exist when the problem is turned
// into text.
void json_fail(const std::string& path, const std::string& what, const Json::Value* where) {
  throw JsonProblem{path, what, where};
}

const char* json_type_name(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue: return "an integer";
    case Json::realValue: return "a number with a fraction or exponent";
    case Json::stringValue: return "a text";
    case Json::booleanValue: return "a boolean";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
  }
  return "a value";
}

std::string key_path(const std::string& path, const std::string& key) {
  // At the top level the path is empty and no dot is put in front; with index_path this builds
  // forms such as "lines[0].port".
  return path.empty() ? key : path + "." + key;
}

std::string index_path(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string closest_word(const std::string& word, std::initializer_list<const char*> candidates) {
  std::string best;
  std::size_t best_d = std::numeric_limits<std::size_t>::max();
  for (const char* c : candidates) {
    const std::size_t d = edit_distance(word, c);
    // Strictly less, so among equally close candidates the first in the list wins.
    if (d < best_d) best_d = d, best = c;
  }
  // Two edits could turn a word of up to three letters into almost anything, so it gets one.
  // "prot" is two edits from "port" and still finds it. With no candidates the distance stays at
  // its maximum and the result is empty.
  const std::size_t allowed = word.size() <= 3 ? 1 : 2;
  return best_d <= allowed ? best : std::string();
}

void expect_object(const Json::Value& v, const std::string& path) {
  if (!v.isObject()) json_fail(path, std::string("must be an object, got ") + json_type_name(v), &v);
}

void expect_array(const Json::Value& v, const std::string& path) {
  if (!v.isArray()) json_fail(path, std::string("must be an array, got ") + json_type_name(v), &v);
}

// Stops at the first unknown key, since json_fail throws; a near miss gets a suggestion, any other
// key the list of known ones.
void check_keys(const Json::Value& obj, const std::string& path,
                std::initializer_list<const char*> allowed) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string name = it.name();
    bool ok = false;
    for (const char* a : allowed) ok = ok || name == a;
    if (ok) continue;
    const std::string hint = closest_word(name, allowed);
    if (!hint.empty())
      json_fail(key_path(path, name), "unknown key (did you mean " + in_quotes(hint) + "?)", &*it);
    std::string list;
    for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
    json_fail(key_path(path, name), "unknown key (known here: " + list + ")", &*it);
  }
}

const Json::Value* member(const Json::Value& obj, const char* key) {
  // A null pointer means the key is absent. A key whose value is JSON null is found, so
  // read_int_or refuses it rather than using the fallback.
  return obj.find(key, key + std::strlen(key));
}

const Json::Value& required(const Json::Value& obj, const std::string& path, const char* key,
                            const std::string& why) {
  const Json::Value* v = member(obj, key);
  if (!v) json_fail(key_path(path, key), why.empty() ? "is required" : "is required (" + why + ")", &obj);
  return *v;
}

long long read_int(const Json::Value& v, const std::string& path, long long lo, long long hi) {
  const std::string want = "must be an integer " + std::to_string(lo) + ".." + std::to_string(hi);
  // Compares the stored type because the library's isInt also accepts a real without a fraction;
  // here 3.0 is refused.
  if (v.type() != Json::intValue && v.type() != Json::uintValue)
    json_fail(path, want + ", got " + json_type_name(v), &v);
  // Tested before asInt64, which throws the library's own exception for a value above the signed
  // range.
  if (v.type() == Json::uintValue && v.asLargestUInt() > static_cast<Json::LargestUInt>(hi))
    json_fail(path, want + ", got " + std::to_string(v.asLargestUInt()), &v);
  const long long x = v.asInt64();
  if (x < lo || x > hi) json_fail(path, want + ", got " + std::to_string(x), &v);
  return x;
}

int read_int_or(const Json::Value& obj, const std::string& path, const char* key, long long lo,
                long long hi, int fallback) {
  const Json::Value* v = member(obj, key);
  // The result is narrowed to int, so lo and hi must lie within int's range.
  return v ? static_cast<int>(read_int(*v, key_path(path, key), lo, hi)) : fallback;
}

std::string read_text(const Json::Value& v, const std::string& path, bool non_empty) {
  if (!v.isString()) json_fail(path, std::string("must be a text, got ") + json_type_name(v), &v);
  std::string s = v.asString();
  if (non_empty && s.empty()) json_fail(path, "must not be empty", &v);
  if (s.find('\0') != std::string::npos) json_fail(path, "must not contain a NUL character", &v);
  return s;
}

bool read_bool(const Json::Value& v, const std::string& path) {
  if (!v.isBool()) json_fail(path, std::string("must be true or false, got ") + json_type_name(v), &v);
  return v.asBool();
}

std::string problem_text(const std::string& origin, const std::string& text, const JsonProblem& p) {
  std::string place = origin;
  // The line is left out when the text or the value is not at hand. With both, the result looks
  // like "site.json:3: lines[0].port: must not be empty".
  if (!text.empty() && p.where)
    place += ":" + std::to_string(line_of_offset(text, p.where->getOffsetStart()));
  return one_line(place + ": " + (p.path.empty() ? "" : p.path + ": ") + p.what);
}

std::string one_line(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // As a signed char, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, UTF-8 text goes through unchanged. A newline becomes \x0A, which keeps the message
    // on one line.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace norv
