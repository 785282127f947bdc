// Arbitrary bytes as a trace file: the reader must refuse them or read a
// prefix of whole records that encodes back to the same bytes, and the
// replay table built from it must answer any command without going wrong.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/trace_reader.h"
#include "sim/replay_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trace::TraceFile t;
  std::string err;
  if (!trace::parse_trace(data, size, t, err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  std::vector<unsigned char> again(data, data + trace::kHeaderSize);
  for (const trace::Record& r : t.records)
    trace::encode_record(r.kind, r.time_us, r.data.data(), r.data.size(), again);
  const std::size_t end = t.truncated ? t.truncated_at : size;
  // Records of kinds the reader does not know are passed over, so only a
  // trace of known kinds re-encodes to its bytes.
  if (again.size() > end || (again.size() == end && std::memcmp(again.data(), data, end) != 0))
    std::abort();
  norvsim::ReplayTable rt = norvsim::ReplayTable::from_trace(t);
  for (const trace::Record& r : t.records) {
    yd1363::Frame f;
    f.ver = 0x20;
    f.cid1 = r.data.empty() ? 0x40 : r.data[0];
    f.cid2 = 0x41;
    std::string why;
    rt.answer(f, 1.0, why);
  }
  return 0;
}
