#include "sim/replay_table.h"

#include <cmath>
#include <cstdio>

#include "host/yd1363_frame.h"

namespace norvsim {

namespace {

// The first frame in a host's write, if it is a good one.
bool command_frame(const std::vector<uint8_t>& bytes, yd1363::Frame& out) {
  bool found = false;
  yd1363::FrameParser p([&](const yd1363::ParseResult& r) {
    if (!found && r.error == yd1363::FrameError::None) {
      out = r.frame;
      found = true;
    }
  });
  p.feed(bytes.data(), bytes.size());
  return found;
}

}  // namespace

template <typename Next>
void ReplayTable::build(Next&& next) {
  // next(record, at) gives the next record and where it starts; false at
  // the end.
  trace::Record r;
  uint64_t at = 0;
  bool have = next(r, at);
  while (have) {
    if (r.kind == trace::Kind::Settings && !has_settings_ && trace::decode_settings(r.data, settings_))
      has_settings_ = true;
    if (r.kind != trace::Kind::ToUnit) {
      have = next(r, at);
      continue;
    }
    // One write of the host, split over records of the same time when it
    // is long. Writes in a row are commands whose answers were lost.
    std::vector<uint8_t> cmd;
    const uint64_t sent = r.time_us;
    Recorded answer = at;
    while (have && r.kind == trace::Kind::ToUnit && r.time_us == sent) {
      cmd.insert(cmd.end(), r.data.begin(), r.data.end());
      answer = at;
      have = next(r, at);
    }
    // What the unit sent until the next command, or until the line closed.
    while (have && r.kind != trace::Kind::ToUnit && r.kind != trace::Kind::Closed &&
           r.kind != trace::Kind::Opened) {
      if (r.kind == trace::Kind::Settings && !has_settings_ && trace::decode_settings(r.data, settings_))
        has_settings_ = true;
      have = next(r, at);
    }
    yd1363::Frame f;
    if (!command_frame(cmd, f)) continue;
    table_[Key(f.cid1, f.cid2, f.info)].push_back(answer);
    ++recorded_;
  }
}

ReplayTable ReplayTable::from_trace(const trace::TraceFile& t) {
  ReplayTable rt;
  rt.records_ = t.records;
  std::size_t i = 0;
  rt.build([&](trace::Record& r, uint64_t& at) {
    at = i;
    if (i >= rt.records_.size()) return false;
    r = rt.records_[i++];
    return true;
  });
  // The first settings record, as the trace's own.
  rt.has_settings_ = t.has_settings;
  rt.settings_ = t.settings;
  return rt;
}

bool ReplayTable::from_file(const std::string& path, ReplayTable& out, std::string& err) {
  auto reader = std::make_shared<trace::TraceReader>();
  if (!reader->open(path, err)) return false;
  ReplayTable rt;
  rt.build([&](trace::Record& r, uint64_t& at) {
    std::size_t start = 0;
    if (!reader->next(r, &start)) {
      at = reader->truncated() ? reader->truncated_at() : ~uint64_t{0};
      return false;
    }
    at = start;
    return true;
  });
  if (!reader->error().empty()) {
    err = reader->error();
    return false;
  }
  rt.truncated_ = reader->truncated();
  rt.truncated_at_ = reader->truncated_at();
  rt.truncation_ = reader->truncation();
  rt.reader_ = std::move(reader);
  out = std::move(rt);
  return true;
}

Reply ReplayTable::answer(const yd1363::Frame& command, double speed, std::string& why) {
  why.clear();
  ++commands_;
  char head[64];
  std::snprintf(head, sizeof head, "CID1 %02X CID2 %02X INFO [", command.cid1, command.cid2);
  if (has_settings_ && command.ver != settings_.protocol_ver) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "command with protocol version 0x%02X, the trace was recorded with 0x%02X: ",
                  command.ver, settings_.protocol_ver);
    why = std::string(buf) + head + yd1363::hex_text(command.info) + "] not answered";
    ++unmatched_;
    return Reply{};
  }
  auto it = table_.find(Key(command.cid1, command.cid2, command.info));
  if (it == table_.end() || it->second.empty()) {
    why = std::string("no recorded answer") + (it == table_.end() ? "" : " left") + " for " + head +
          yd1363::hex_text(command.info) + "]";
    ++unmatched_;
    return Reply{};
  }
  const Recorded rec = it->second.front();
  it->second.pop_front();
  ++answered_;
  Reply reply;
  uint64_t prev = 0;
  bool first = true;
  // The command's last record, then the answer's up to the next command.
  const auto take = [&](const trace::Record& r) {
    if (first) {
      first = false;
      prev = r.time_us;
      return true;
    }
    if (r.kind == trace::Kind::ToUnit || r.kind == trace::Kind::Closed || r.kind == trace::Kind::Opened)
      return false;
    if (r.kind != trace::Kind::FromUnit) return true;
    const uint64_t pause_us = r.time_us > prev ? r.time_us - prev : 0;
    prev = r.time_us;
    Piece p;
    p.delay_ms = static_cast<int>(std::lround(static_cast<double>(pause_us) / 1000.0 / speed));
    p.bytes = r.data;
    reply.pieces.push_back(std::move(p));
    return true;
  };
  if (reader_) {
    // Read from the file again.
    trace::Record r;
    if (reader_->seek(static_cast<std::size_t>(rec)))
      while (reader_->next(r) && take(r)) {
      }
  } else {
    for (uint64_t i = rec; i < records_.size() && take(records_[static_cast<std::size_t>(i)]); ++i) {
    }
  }
  return reply;
}

}  // namespace norvsim
