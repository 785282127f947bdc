#pragma once
// A recorded unit: the answers of a line trace, looked up by the command
// they answered, so the simulator can play the unit back.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/trace_reader.h"
#include "host/yd1363_frame.h"
#include "sim/faults.h"

namespace norvsim {

class ReplayTable {
 public:
  // Builds the table from a trace: every command the host sent, with the
  // bytes the unit sent back until the next command (none when the answer
  // was lost), each read as a piece after its recorded pause.
  static ReplayTable from_trace(const trace::TraceFile& t);
  // The same from a trace file read record by record: the table keeps
  // where each answer is in the file, not its bytes, and reads an answer
  // when it is asked for, so a trace of any size takes little memory.
  // False with a one-line reason (naming the file) when it cannot be read.
  static bool from_file(const std::string& path, ReplayTable& out, std::string& err);

  // Where the readable part of a file ended early (from_file only).
  bool truncated() const { return truncated_; }
  std::size_t truncated_at() const { return truncated_at_; }
  const std::string& truncation() const { return truncation_; }

  // The recorded answer to the next use of this command (same CID1, CID2
  // and INFO), in recorded order, with the pauses divided by speed. A
  // command the trace has no (more) answers for gets an empty reply and a
  // reason in why; an answer that was lost also gets an empty reply, and no
  // reason.
  Reply answer(const yd1363::Frame& command, double speed, std::string& why);

  // Commands the trace holds answers (or lost answers) for.
  std::size_t recorded() const { return recorded_; }
  std::size_t commands() const { return commands_; }
  std::size_t answered() const { return answered_; }
  std::size_t unmatched() const { return unmatched_; }
  bool has_settings() const { return has_settings_; }
  const trace::LineSettings& settings() const { return settings_; }

 private:
  // An answer: where the last record of its command is (an index into
  // records_, or an offset in the file read by reader_); the answer is
  // what follows it up to the next command, opening or closing.
  using Recorded = uint64_t;
  using Key = std::tuple<int, int, std::vector<uint8_t>>;

  // Takes the records of a trace one by one; at(): where one starts.
  template <typename Next>
  void build(Next&& next);

  std::map<Key, std::deque<Recorded>> table_;
  std::vector<trace::Record> records_;         // from_trace
  std::shared_ptr<trace::TraceReader> reader_;  // from_file
  bool truncated_ = false;
  std::size_t truncated_at_ = 0;
  std::string truncation_;
  std::size_t recorded_ = 0;
  std::size_t commands_ = 0;
  std::size_t answered_ = 0;
  std::size_t unmatched_ = 0;
  bool has_settings_ = false;
  trace::LineSettings settings_;
};

}  // namespace norvsim
