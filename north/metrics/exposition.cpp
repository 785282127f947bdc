/*
 * Builds a metrics page in memory, one text buffer per family. family() hands out a handle, the
 * sample() overloads turn a number into text, and put() drops empty values and repeated label sets
 * before appending a line. Because the buffers are separate, samples may arrive in any order
 * across families and text() still writes each family in one block.
 */
#include "north/metrics/exposition.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "common/json_out.h"

namespace north {
namespace metrics {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t utf8_length(const std::string& s, std::size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto at = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned int cp;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The text keeps the caller's label order, and put() compares these texts, so a family's labels
// must be given in the same order each time.
std::string labels_text(const Labels& labels) {
  if (labels.empty()) return "";
  std::string t = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) t += ',';
    t += labels[i].first;
    t += "=\"";
    t += escape_label_value(labels[i].second);
    t += '"';
  }
  return t + "}";
}

}  // namespace

std::string escape_label_value(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    const std::size_t n = utf8_length(v, i);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so good text right after a bad byte survives.
      ++i;
      continue;
    }
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.append(v, i, n);
    i += n;
  }
  return out;
}

std::string escape_help(const std::string& v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Floats keep their own overload: widened to double, 0.1f would print as 0.10000000149011612.
std::string sample_value(float v) {
  if (!std::isfinite(v)) return "";
  return norv::float_text(v);
}

std::string sample_value(double v) {
  if (!std::isfinite(v)) return "";
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room
  // here.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string sample_value(long long v) { return std::to_string(v); }

std::size_t Exposition::family(const char* name, MetricType type, const char* help) {
  Family f;
  f.name = name;
  f.type = type;
  f.help = help;
  families_.push_back(std::move(f));
  // An index stays valid when the vector grows; a pointer would not.
  return families_.size() - 1;
}

bool Exposition::put(std::size_t family, const Labels& labels, const std::string& value) {
  assert(family < families_.size());
  if (value.empty()) return false;
  Family& f = families_[family];
  const std::string lt = labels_text(labels);
  // The first sample wins. Empty values have already returned, so a left-out NaN does not block a
  // later good value with the same labels.
  if (!f.seen.insert(lt).second) return false;
  f.samples += f.name;
  f.samples += lt;
  f.samples += ' ';
  f.samples += value;
  f.samples += '\n';
  return true;
}

bool Exposition::sample(std::size_t family, const Labels& labels, float v) {
  return put(family, labels, sample_value(v));
}

bool Exposition::sample(std::size_t family, const Labels& labels, double v) {
  return put(family, labels, sample_value(v));
}

bool Exposition::sample(std::size_t family, const Labels& labels, long long v) {
  return put(family, labels, sample_value(v));
}

std::string Exposition::text() const {
  std::string out;
  for (const Family& f : families_) {
    out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + f.name + (f.type == MetricType::Counter ? " counter\n" : " gauge\n");
    out += f.samples;
  }
  return out;
}

}  // namespace metrics
}  // namespace north
