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

ReplayTable ReplayTable::from_trace(const trace::TraceFile& t) {
  ReplayTable rt;
  rt.has_settings_ = t.has_settings;
  rt.settings_ = t.settings;
  const auto& recs = t.records;
  std::size_t i = 0;
  while (i < recs.size()) {
    if (recs[i].kind != trace::Kind::ToUnit) {
      ++i;
      continue;
    }
    // One write of the host, split over records of the same time when it
    // is long. Writes in a row are commands whose answers were lost.
    std::vector<uint8_t> cmd;
    const uint64_t sent = recs[i].time_us;
    while (i < recs.size() && recs[i].kind == trace::Kind::ToUnit && recs[i].time_us == sent) {
      cmd.insert(cmd.end(), recs[i].data.begin(), recs[i].data.end());
      ++i;
    }
    Recorded answer;
    uint64_t prev = sent;
    // What the unit sent until the next command, or until the line closed.
    while (i < recs.size() && recs[i].kind != trace::Kind::ToUnit &&
           recs[i].kind != trace::Kind::Closed && recs[i].kind != trace::Kind::Opened) {
      if (recs[i].kind == trace::Kind::FromUnit) {
        const uint64_t at = recs[i].time_us;
        answer.pieces.emplace_back(at > prev ? at - prev : 0, recs[i].data);
        prev = at;
      }
      ++i;
    }
    yd1363::Frame f;
    if (!command_frame(cmd, f)) continue;
    rt.table_[Key(f.cid1, f.cid2, f.info)].push_back(std::move(answer));
    ++rt.recorded_;
  }
  return rt;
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
  Recorded rec = std::move(it->second.front());
  it->second.pop_front();
  ++answered_;
  Reply r;
  for (auto& [pause_us, bytes] : rec.pieces) {
    Piece p;
    p.delay_ms = static_cast<int>(std::lround(static_cast<double>(pause_us) / 1000.0 / speed));
    p.bytes = std::move(bytes);
    r.pieces.push_back(std::move(p));
  }
  return r;
}

}  // namespace norvsim
