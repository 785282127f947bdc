#pragma once
// Writes the Prometheus text exposition format (version 0.0.4): families
// with their HELP and TYPE lines, each family once with all its samples
// together, label values and help texts escaped as the format requires.
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace north {
namespace metrics {

// Label name and value. Names are fixed by the caller ([a-z_]+); values are
// any text (device names, alarm keys) and are escaped when written.
using Label = std::pair<const char*, std::string>;
using Labels = std::vector<Label>;

enum class MetricType { Gauge, Counter };

// A label value as the format writes it between its quotes: backslash,
// double quote and line feed escaped; bytes that are not valid UTF-8 become
// U+FFFD, since a scraper refuses the whole page for one bad byte.
std::string escape_label_value(const std::string& v);
// A HELP text: backslash and line feed escaped.
std::string escape_help(const std::string& v);
// A sample value: the shortest text that reads back as the same number;
// empty for NaN and the infinities, which are never exported.
std::string sample_value(float v);
std::string sample_value(double v);
std::string sample_value(long long v);

class Exposition {
 public:
  // Declares a family; families are written in the order declared. Returns
  // its handle for sample().
  std::size_t family(const char* name, MetricType type, const char* help);

  // One sample of a family. A non-finite value is left out (false), and so
  // is a second sample with the same labels (a page with a repeated series
  // is refused whole by a scraper).
  bool sample(std::size_t family, const Labels& labels, float v);
  bool sample(std::size_t family, const Labels& labels, double v);
  bool sample(std::size_t family, const Labels& labels, long long v);

  // The page: every declared family with its HELP and TYPE lines, followed
  // by its samples (none for a family without any).
  std::string text() const;

 private:
  struct Family {
    std::string name;
    MetricType type;
    std::string help;
    std::string samples;
    std::set<std::string> seen;  // label texts written
  };
  bool put(std::size_t family, const Labels& labels, const std::string& value);

  std::vector<Family> families_;
};

}  // namespace metrics
}  // namespace north
