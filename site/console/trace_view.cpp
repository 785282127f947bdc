/*
 * Rebuilds the talk between host and unit from trace records as a row of items, and turns these
 * into text, JSON or counts per command. ItemMaker hands each direction's bytes to a Scanner,
 * which cuts them into frames, partial frames and noise; the callbacks in State match a command
 * with the first frame that comes back. A command's window ends at the next write, at a line
 * opening or closing, or at finish(), and only then can NoAnswer be told. finish() has to come
 * last, because a write is held until something follows it.
 */
#include "site/console/trace_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include <json/json.h>

#include "host/yd1363_frame.h"

namespace traceview {

namespace {

// Upper case only: a to f in lower case count as no digit.
int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at characters i, i+1 of body, or -1.
int hex_byte(const std::vector<uint8_t>& body, std::size_t i) {
  if (i + 1 >= body.size()) return -1;
  // The characters "4A" give 4 * 16 + 10 = 74.
  const int hi = hex_digit(body[i]), lo = hex_digit(body[i + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// VER, ADR, CID1, CID2 and LENGTH from the characters of a frame.
void read_header(const std::vector<uint8_t>& body, Item& it) {
  const int v[4] = {hex_byte(body, 0), hex_byte(body, 2), hex_byte(body, 4), hex_byte(body, 6)};
  // All four or none: one unreadable pair leaves header_ok and the fields untouched.
  if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) return;
  it.header_ok = true;
  it.ver = v[0];
  it.adr = v[1];
  it.cid1 = v[2];
  it.cid2 = v[3];
  const int l1 = hex_byte(body, 8), l2 = hex_byte(body, 10);
  // LENGTH is read apart, as a partial frame may end before it. "E002" gives 224 * 256 + 2 =
  // 57346, and its low 12 bits, here 2, are shown as LENID.
  if (l1 >= 0 && l2 >= 0) it.length = l1 * 256 + l2;
}

std::string printable(const std::vector<uint8_t>& b, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to && i < b.size(); ++i) {
    const uint8_t c = b[i];
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      // A byte 0x07 becomes the four characters \x07, so control bytes do not reach the terminal.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    }
  }
  return s;
}

std::string hex_of(const std::vector<uint8_t>& b, std::size_t max_shown) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size() && i < max_shown; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  if (b.size() > max_shown) s += " ...";
  return s;
}

// Cuts one direction's bytes into frames, noise and partial frames.
class Scanner {
 public:
  // The most bytes in one Noise item: a run of 5000 comes out as 4096 and 904.
  static constexpr std::size_t kMaxNoise = 4096;

  Scanner(Dir dir, std::function<void(Item)> out) : dir_(dir), out_(std::move(out)) {}

  void feed(const std::vector<uint8_t>& bytes, uint64_t t) {
    // A call that finds a frame open adds one piece to it; start() already counted the call that
    // opened it. A frame spread over three calls ends with 3.
    if (in_frame_) ++reads_;
    for (uint8_t b : bytes) {
      if (!in_frame_) {
        if (b == yd1363::kSOI) {
          // Noise goes out before the frame begins, so the items keep the order of the bytes.
          end_noise(t);
          start(t);
        } else {
          if (noise_.empty()) noise_at_ = t;
          noise_.push_back(b);
          // Long noise is shown in parts, so it is never held whole.
          if (noise_.size() >= kMaxNoise) end_noise(t);
        }
        continue;
      }
      if (b == yd1363::kEOI) {
        frame(t);
      } else if (b == yd1363::kSOI) {
        // A start inside a frame means its end never came: what there is goes out as partial, and
        // the same byte opens the next frame.
        partial(t, "cut off by the start of another frame");
        start(t);
      } else {
        body_.push_back(b);
        // body_ leaves out the start byte. One character above the limit closes the frame, and
        // what follows is noise until the next start.
        if (body_.size() > yd1363::kMaxFrameChars) partial(t, "no end within the longest frame");
      }
    }
  }

  // The window of this direction ends (a command goes out, the line
  // closes, the trace ends).
  void finish(uint64_t t) {
    // At most one of the two gives an item, because noise_ is always empty while a frame is open.
    if (in_frame_) partial(t, "cut off: no end of frame came");
    end_noise(t);
  }

 private:
  void start(uint64_t t) {
    in_frame_ = true;
    body_.clear();
    first_ = t;
    reads_ = 1;
  }
  Item base(Item::Type type, uint64_t t) const {
    Item it;
    it.type = type;
    it.t_us = t;
    it.dir = dir_;
    it.first_us = first_;
    it.reads = reads_;
    return it;
  }
  void frame(uint64_t t) {
    in_frame_ = false;
    Item it = base(Item::Frame, t);
    // The header is read apart from decode_body, so a frame that fails there still shows its
    // fields.
    read_header(body_, it);
    const yd1363::ParseResult r = yd1363::decode_body(body_.data(), body_.size());
    // INFO lies between 12 characters of header and 4 of checksum, hence the 16. A body of 20
    // characters gives numbers 12 to 15.
    if (body_.size() >= 16) it.info = printable(body_, 12, body_.size() - 4);
    switch (r.error) {
      case yd1363::FrameError::None: it.checksum = "ok"; break;
      case yd1363::FrameError::BadChksum: it.checksum = "bad"; break;
      default: it.checksum = "not checked"; break;
    }
    if (r.error != yd1363::FrameError::None)
      it.problem = std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail;
    out_(std::move(it));
  }
  void partial(uint64_t t, const char* why) {
    in_frame_ = false;
    Item it = base(Item::Partial, t);
    read_header(body_, it);
    // body_ lacks the start byte, so it is put back to show the bytes as they came.
    it.bytes.push_back(yd1363::kSOI);
    it.bytes.insert(it.bytes.end(), body_.begin(), body_.end());
    // Where a frame was cut off no checksum can be told from INFO, so the text runs to the end of
    // what came.
    if (body_.size() > 12) it.info = printable(body_, 12, body_.size());
    it.checksum = "not checked";
    it.problem = why;
    out_(std::move(it));
  }
  void end_noise(uint64_t t) {
    if (noise_.empty()) return;
    Item it = base(Item::Noise, t);
    // base() filled in the times and pieces of the latest frame, which do not belong to noise.
    it.first_us = noise_at_;
    it.reads = 1;
    it.bytes = noise_;
    it.problem = "bytes outside a frame";
    noise_.clear();
    out_(std::move(it));
  }

  Dir dir_;
  std::function<void(Item)> out_;
  bool in_frame_ = false;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> noise_;
  uint64_t noise_at_ = 0;
  uint64_t first_ = 0;
  int reads_ = 1;
};

}  // namespace

// The state of ItemMaker: the scanners of both directions and the command
// whose answer is awaited.
struct ItemMaker::State {
  std::function<void(Item)> out;
  // pending is set by the host's frame and reset by end_window(); answered and partial_seen speak
  // of that command only.
  bool pending = false;
  bool answered = false;
  bool partial_seen = false;
  int cmd1 = -1, cmd2 = -1;
  uint64_t cmd_at = 0;
  // The latest record time, which finish() takes as the end of the last window.
  uint64_t last = 0;
  // One write of the host, which may span records of the same time.
  bool writing = false;
  uint64_t write_at = 0;
  std::vector<uint8_t> write;
  Scanner rx;
  Scanner tx;

  // Both callbacks hold this, so a State must not be copied or moved; ItemMaker keeps it behind a
  // pointer.
  explicit State(std::function<void(Item)> o)
      : out(std::move(o)),
        rx(Dir::FromUnit,
           [this](Item it) {
             // Only the first frame after a command is its answer, even with a bad checksum. A
             // command at 2000000 us and a frame ending at 2085000 us give 85.0 ms.
             if (pending && !answered) {
               if (it.type == Item::Frame) {
                 answered = true;
                 it.answer_ms = static_cast<double>(it.t_us - cmd_at) / 1000.0;
               } else if (it.type == Item::Partial) {
                 partial_seen = true;
               }
             }
             out(std::move(it));
           }),
        tx(Dir::ToUnit, [this](Item it) {
          // Only the first frame with a readable header in a window becomes the awaited command.
          if (it.type == Item::Frame && it.header_ok && !pending) {
            pending = true;
            cmd1 = it.cid1;
            cmd2 = it.cid2;
            cmd_at = it.t_us;
          }
          out(std::move(it));
        }) {}

  void end_window(uint64_t at) {
    // This comes first, since a frame cut off by the end of the window has to set partial_seen
    // before NoAnswer is made.
    rx.finish(at);
    if (pending && !answered) {
      Item n;
      n.type = Item::NoAnswer;
      n.t_us = at;
      n.first_us = cmd_at;
      n.cid1 = cmd1;
      n.cid2 = cmd2;
      n.header_ok = true;
      n.partial_seen = partial_seen;
      out(std::move(n));
    }
    pending = answered = partial_seen = false;
  }

  void end_write() {
    if (!writing) return;
    writing = false;
    // The write is cut as a whole and closed at once, so a frame left unfinished is partial and
    // does not run on into the next write.
    tx.feed(write, write_at);
    tx.finish(write_at);
    write.clear();
  }
};

ItemMaker::ItemMaker(std::function<void(Item)> out) : s_(std::make_unique<State>(std::move(out))) {}
// Defined here because deleting a State needs its full type.
ItemMaker::~ItemMaker() = default;

void ItemMaker::add(const trace::Record& r) {
  State& s = *s_;
  // Records of one time are joined, so a frame split between them stays one frame.
  if (r.kind == trace::Kind::ToUnit && s.writing && r.time_us == s.write_at) {
    s.write.insert(s.write.end(), r.data.begin(), r.data.end());
    return;
  }
  // Any other record completes the held write, so the command is known before the bytes that
  // answer it are read.
  s.end_write();
  s.last = std::max(s.last, r.time_us);
  switch (r.kind) {
    case trace::Kind::Settings: {
      Item it;
      it.type = Item::Settings;
      it.t_us = r.time_us;
      trace::decode_settings(r.data, it.settings);
      s.out(std::move(it));
      break;
    }
    case trace::Kind::Opened:
    case trace::Kind::Closed: {
      s.end_window(r.time_us);
      Item it;
      it.type = r.kind == trace::Kind::Opened ? Item::Opened : Item::Closed;
      it.t_us = r.time_us;
      s.out(std::move(it));
      break;
    }
    case trace::Kind::ToUnit:
      // The old window closes first, which puts its NoAnswer ahead of the new command.
      s.end_window(r.time_us);
      s.writing = true;
      s.write_at = r.time_us;
      s.write = r.data;
      break;
    case trace::Kind::FromUnit: s.rx.feed(r.data, r.time_us); break;
  }
}

void ItemMaker::finish() {
  // The held write may be the last command, so it has to be cut before the window ends and can
  // report it unanswered.
  s_->end_write();
  s_->end_window(s_->last);
}

std::vector<Item> items_of(const trace::TraceFile& t) {
  std::vector<Item> items;
  ItemMaker m([&items](Item it) { items.push_back(std::move(it)); });
  for (const trace::Record& r : t.records) m.add(r);
  m.finish();
  return items;
}

void AnswerTimes::add(double ms) {
  // Written as a negation so that NaN is turned away along with negative times.
  if (!(ms >= 0)) return;
  // The cap keeps the product at 1e18 or less, within what a 64-bit integer holds.
  const auto us = static_cast<uint64_t>(std::llround(std::min(ms, 1e15) * 1000.0));
  // Exact to the microsecond below 10 ms; above, to four significant digits.
  uint64_t key = us, scale = 1;
  // 123456 us becomes 12345, then 1234 with scale 100, and is counted at 123400 us. This bounds
  // the number of different keys however many times are added.
  while (key >= 10000) {
    key /= 10;
    scale *= 10;
  }
  ++counts_[key * scale];
  ++n_;
  max_ = std::max(max_, ms);
}

double AnswerTimes::percentile(double p) const {
  if (n_ == 0) return 0;
  // Nearest rank: 7 times and p = 50 give ceil(3.5) = 4, the fourth smallest. The rank is held
  // between 1 and n_, so p = 0 gives the smallest.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(n_));
  const long long want = rank < 1 ? 1 : std::min(static_cast<long long>(rank), n_);
  long long seen = 0;
  for (const auto& [us, count] : counts_) {
    seen += count;
    // Rounding to whole microseconds can lift a time above the largest one added; the minimum
    // takes that back.
    if (seen >= want) return std::min(static_cast<double>(us) / 1000.0, max_);
  }
  return max_;
}

void StatsCounter::add(const Item& it) {
  if (it.type == Item::Frame && it.dir == Dir::ToUnit && it.header_ok) {
    // cur_ points into stats_, so entries have to stay in place when others are added, as those of
    // a std::map do.
    cur_ = &stats_[{it.cid1, it.cid2}];
    ++cur_->commands;
    return;
  }
  if (it.type == Item::NoAnswer) {
    // The item carries the CIDs of its command, so the timeout lands on the right pair. With cur_
    // reset, bytes that come before the next command count for none.
    ++stats_[{it.cid1, it.cid2}].timeouts;
    cur_ = nullptr;
    return;
  }
  if (!cur_ || it.dir != Dir::FromUnit) return;
  // The checksum is "ok" only if decode_body found no error at all, so a frame with another fault
  // counts as bad. The RTN is not looked at, and noise counts as neither.
  if (it.type == Item::Frame && it.checksum == "ok") {
    ++cur_->answers;
    cur_->answer_times.add(it.answer_ms);
  } else if (it.type == Item::Frame || it.type == Item::Partial) {
    ++cur_->bad_frames;
  }
}

std::map<std::pair<int, int>, PairStats> stats_of(const std::vector<Item>& items) {
  StatsCounter c;
  for (const Item& it : items) c.add(it);
  return c.stats();
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // sorted has to be ascending. Ranks start at 1 and indexes at 0: 4 values and p = 95 give
  // ceil(3.8) = 4, so index 3.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

namespace {

const char* parity_name(int p) {
  switch (p) {
    case PARITY_NONE: return "none";
    case PARITY_ODD: return "odd";
    case PARITY_EVEN: return "even";
    case PARITY_MARK: return "mark";
    case PARITY_SPACE: return "space";
  }
  return "unknown";
}

std::string header_text(const Item& it) {
  if (!it.header_ok) return "header unreadable";
  char buf[128];
  // The fourth header byte is an RTN in the unit's frames and a CID2 in the host's.
  std::snprintf(buf, sizeof buf, "VER %02X ADR %02X CID1 %02X %s %02X", it.ver, it.adr, it.cid1,
                it.dir == Dir::FromUnit ? "RTN" : "CID2", it.cid2);
  std::string s = buf;
  if (it.length >= 0) {
    std::snprintf(buf, sizeof buf, " LENGTH %04X (LENID %d)", it.length, it.length & 0x0FFF);
    s += buf;
  }
  // Longer INFO is cut here and its full length told; json_line gives it whole.
  const std::size_t shown = 64;
  s += " INFO " + (it.info.empty() ? std::string("-")
                                   : it.info.substr(0, shown) +
                                         (it.info.size() > shown
                                              ? "... (" + std::to_string(it.info.size()) + " chars)"
                                              : ""));
  return s;
}

}  // namespace

std::string text_line(const Item& it) {
  char t[32];
  std::snprintf(t, sizeof t, "%12.6f  ", static_cast<double>(it.t_us) / 1e6);
  std::string s = t;
  // Items without a direction get as many blanks, so the texts start in the same column.
  s += it.dir == Dir::ToUnit ? "host>unit  " : it.dir == Dir::FromUnit ? "unit>host  " : "           ";
  char buf[160];
  switch (it.type) {
    case Item::Settings:
      std::snprintf(buf, sizeof buf, "settings: %u baud, parity %s, address %u, protocol version 0x%02X",
                    it.settings.baud, parity_name(it.settings.parity), it.settings.address,
                    it.settings.protocol_ver);
      return s + buf;
    case Item::Opened: return s + "line opened";
    case Item::Closed: return s + "line closed";
    case Item::NoAnswer:
      std::snprintf(buf, sizeof buf, "NO ANSWER to CID1 %02X CID2 %02X within %.1f ms (%s)", it.cid1,
                    it.cid2, static_cast<double>(it.t_us - it.first_us) / 1000.0,
                    it.partial_seen ? "only a partial frame came" : "nothing came");
      return s + buf;
    case Item::Noise:
      return s + "NOISE " + std::to_string(it.bytes.size()) + " byte(s): " + hex_of(it.bytes, 24);
    case Item::Partial:
      return s + "PARTIAL frame, " + std::to_string(it.bytes.size()) + " byte(s), " + it.problem +
             ": " + header_text(it);
    case Item::Frame: {
      s += "frame " + header_text(it) + "  checksum " + it.checksum;
      if (!it.problem.empty()) s += " (" + it.problem + ")";
      if (it.answer_ms >= 0) {
        std::snprintf(buf, sizeof buf, "  answer after %.1f ms", it.answer_ms);
        s += buf;
      }
      // For a frame in one piece the time from start to end says nothing, so it is left out.
      if (it.reads > 1) {
        std::snprintf(buf, sizeof buf, "  in %d pieces over %.1f ms", it.reads,
                      static_cast<double>(it.t_us - it.first_us) / 1000.0);
        s += buf;
      }
      return s;
    }
  }
  return s;
}

std::string json_line(const Item& it) {
  // Indexed by the item's type, so the names have to keep the order of that enum.
  static const char* kTypes[] = {"settings", "opened", "closed", "frame", "noise", "partial",
                                 "no_answer"};
  Json::Value v(Json::objectValue);
  v["t"] = static_cast<double>(it.t_us) / 1e6;
  v["type"] = kTypes[it.type];
  if (it.dir != Dir::None) v["dir"] = it.dir == Dir::ToUnit ? "to_unit" : "from_unit";
  switch (it.type) {
    case Item::Settings:
      v["baud"] = it.settings.baud;
      v["parity"] = parity_name(it.settings.parity);
      v["address"] = it.settings.address;
      v["protocol_ver"] = it.settings.protocol_ver;
      break;
    case Item::NoAnswer:
      v["cid1"] = it.cid1;
      v["cid2"] = it.cid2;
      v["waited_ms"] = static_cast<double>(it.t_us - it.first_us) / 1000.0;
      v["partial_seen"] = it.partial_seen;
      break;
    case Item::Noise: v["bytes"] = yd1363::hex_text(it.bytes); break;
    case Item::Frame:
    case Item::Partial:
      if (it.header_ok) {
        v["ver"] = it.ver;
        v["adr"] = it.adr;
        v["cid1"] = it.cid1;
        v[it.dir == Dir::FromUnit ? "rtn" : "cid2"] = it.cid2;
        if (it.length >= 0) {
          v["length"] = it.length;
          v["lenid"] = it.length & 0x0FFF;
        }
      }
      v["info"] = it.info;
      v["checksum"] = it.checksum;
      if (!it.problem.empty()) v["problem"] = it.problem;
      v["pieces"] = it.reads;
      v["first_t"] = static_cast<double>(it.first_us) / 1e6;
      if (it.answer_ms >= 0) v["answer_ms"] = it.answer_ms;
      if (it.type == Item::Partial) v["bytes"] = yd1363::hex_text(it.bytes);
      break;
    default: break;
  }
  Json::StreamWriterBuilder w;
  // Without indentation the writer puts the whole object on one line; the newline is left to the
  // caller.
  w["indentation"] = "";
  return Json::writeString(w, v);
}

}  // namespace traceview
