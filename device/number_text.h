#pragma once
// Number texts of the alarm value texts.
#include <cmath>
#include <locale>
#include <sstream>
#include <string>

namespace norv {

// A float in general notation with 9 significant digits and no trailing
// zeros: every float comes back from its text unchanged (53.2f is
// "53.2000008", 48 is "48"). Not-a-number is "nan", an infinity "inf", each
// with a leading "-" when the sign bit is set, on every platform.
inline std::string float_text9(float v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return std::signbit(v) ? "-inf" : "inf";
  // The classic locale keeps the decimal point a '.', whatever locale the
  // host process has set.
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os.precision(9);
  os << v;
  return os.str();
}

// Appends a float as the standard stream writes it by default: general
// notation, 6 significant digits, no trailing zeros (220.5, 0, 1.5e+06).
class stream_text {
 public:
  stream_text() { os_.imbue(std::locale::classic()); }
  stream_text& operator<<(const char* s) {
    os_ << s;
    return *this;
  }
  stream_text& operator<<(float v) {
    os_ << v;
    return *this;
  }
  std::string str() const { return os_.str(); }

 private:
  std::ostringstream os_;
};

}  // namespace norv
