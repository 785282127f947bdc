#pragma once
// What a line trace shows, item by item: settings, the line opening and
// closing, each frame in either direction with its decoded header and
// checksum verdict, noise between frames, partial frames, and commands that
// got no complete answer. Also the counts per command pair.
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/trace_reader.h"

namespace traceview {

enum class Dir { None, ToUnit, FromUnit };

struct Item {
  enum Type { Settings, Opened, Closed, Frame, Noise, Partial, NoAnswer };
  Type type = Opened;
  uint64_t t_us = 0;  // when the item's last byte crossed the line
  Dir dir = Dir::None;

  // Frame and Partial: the header as far as it could be decoded.
  bool header_ok = false;
  int ver = -1, adr = -1, cid1 = -1, cid2 = -1;  // cid2 is RTN in an answer
  int length = -1;                               // the LENGTH word
  std::string info;                              // INFO as sent (hex digits)
  std::string checksum;                          // "ok", "bad" or "not checked"
  std::string problem;                           // why a frame or partial is bad; empty when good
  int reads = 1;                                 // reads or writes the frame spanned
  uint64_t first_us = 0;                         // its first byte
  double answer_ms = -1;                         // an answer: time since its command

  std::vector<uint8_t> bytes;  // Noise and Partial: the raw bytes

  trace::LineSettings settings;  // Settings
  bool partial_seen = false;     // NoAnswer: a partial frame came instead
};

// Answer times as counts per time, so a trace of any length keeps a bounded
// number of them: exact to the microsecond below 10 ms, to four significant
// digits above (the percentiles are as exact; the maximum is exact).
class AnswerTimes {
 public:
  void add(double ms);  // a negative time (none) is not counted
  long long count() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Nearest rank; 0 for none.
  double percentile(double p) const;
  double max() const { return max_; }

 private:
  std::map<uint64_t, long long> counts_;  // microseconds -> answers
  long long n_ = 0;
  double max_ = 0;
};

struct PairStats {
  long commands = 0;
  long answers = 0;   // complete frames with a good checksum
  long timeouts = 0;  // commands without a complete answer
  long bad_frames = 0;
  AnswerTimes answer_times;
};

// Makes the items of a trace from its records, one at a time: each item
// goes to out as soon as it is whole, so a trace of any length can be
// shown without holding it.
class ItemMaker {
 public:
  explicit ItemMaker(std::function<void(Item)> out);
  ~ItemMaker();
  ItemMaker(const ItemMaker&) = delete;
  ItemMaker& operator=(const ItemMaker&) = delete;
  void add(const trace::Record& r);
  // The trace ended: what is still open (a frame, a command awaiting its
  // answer) is told.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Counts per command pair (CID1, CID2), item by item.
class StatsCounter {
 public:
  void add(const Item& it);
  const std::map<std::pair<int, int>, PairStats>& stats() const { return stats_; }

 private:
  std::map<std::pair<int, int>, PairStats> stats_;
  PairStats* cur_ = nullptr;  // the pair of the command last sent
};

// The items of a trace in the order they crossed the line.
std::vector<Item> items_of(const trace::TraceFile& t);
// Per command pair (CID1, CID2).
std::map<std::pair<int, int>, PairStats> stats_of(const std::vector<Item>& items);

// nearest-rank percentile of sorted values; 0 for none
double percentile(const std::vector<double>& sorted, double p);

std::string text_line(const Item& it);
std::string json_line(const Item& it);

}  // namespace traceview
