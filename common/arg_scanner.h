#pragma once
// Walks a command line of long options for the programs: "--name VALUE",
// "--name=VALUE", flags without a value, and plain arguments.
#include <string>

namespace norv {

class ArgScanner {
 public:
  ArgScanner(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when there is none.
  bool next() {
    if (++i_ >= argc_) return false;
    arg_ = argv_[i_];
    inline_value_.clear();
    has_inline_ = false;
    if (arg_.rfind("--", 0) == 0) {
      const auto eq = arg_.find('=');
      if (eq != std::string::npos) {
        inline_value_ = arg_.substr(eq + 1);
        arg_ = arg_.substr(0, eq);
        has_inline_ = true;
      }
    }
    return true;
  }

  // The option's name (without "=VALUE"), or the plain argument.
  const std::string& arg() const { return arg_; }
  // An option rather than a plain argument; "-" alone names standard input.
  bool is_option() const { return arg_.size() > 1 && arg_[0] == '-'; }

  // The current option is a flag: sets target; an "=VALUE" is an error.
  bool flag(bool& target, std::string& err) {
    if (has_inline_) {
      err = arg_ + " takes no value";
      return false;
    }
    target = true;
    return true;
  }
  // The options every program takes, --help (or -h) and --version: when the
  // current argument is one, sets its flag and returns true, and the caller
  // stops scanning there (what follows is not looked at, so "--help --bogus"
  // still shows the help) and returns ok; ok is false when the flag was
  // given a value (err says so).
  bool help_or_version(bool& help, bool& version, bool& ok, std::string& err) {
    if (arg_ == "--help" || arg_ == "-h") {
      ok = flag(help, err);
      return true;
    }
    if (arg_ == "--version") {
      ok = flag(version, err);
      return true;
    }
    return false;
  }
  // The current argument is none the program takes: false, with err
  // "unknown option "--x" (see --help)", or "unexpected argument "x" (see
  // --help)" for a plain argument.
  bool refuse(std::string& err) const {
    err = std::string(is_option() ? "unknown option" : "unexpected argument") + " \"" + arg_ +
          "\" (see --help)";
    return false;
  }
  // The current option's value, inline or the next argument.
  bool value(std::string& target, std::string& err) {
    if (has_inline_) {
      target = inline_value_;
      return true;
    }
    if (i_ + 1 >= argc_) {
      err = arg_ + " needs a value";
      return false;
    }
    target = argv_[++i_];
    return true;
  }

 private:
  int argc_;
  const char* const* argv_;
  int i_ = 0;
  std::string arg_;
  std::string inline_value_;
  bool has_inline_ = false;
};

}  // namespace norv
