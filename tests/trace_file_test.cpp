// The line trace file: what the recorder writes reads back record for
// record; a trace cut anywhere in its last record or damaged still reads up
// to there; what is not a trace, or another format version, is refused; an
// existing trace is continued, a torn tail cut off first; rotation keeps each
// file within the limit and self-contained.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/trace_reader.h"
#include "host/trace_recorder.h"

namespace {

using trace::Kind;

// A file that cannot be opened gives an empty vector and no failure here, so a missing trace shows
// up later, when parse_trace refuses empty data. Binary mode keeps the bytes as they are on disk.
std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whatever the file held is replaced, so a shorter variant leaves no bytes of a longer one behind
// it.
void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A literal passed here becomes a std::string first and so ends at its first NUL; test data with a
// zero byte needs another way in.
std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each test gets a fresh directory rather than a single file, because rotation puts a second file,
// line.trc.1, beside the first and both must go at the end.
class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/trace_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/line.trc";
  }
  // The negation uses up system's result, which a plain cast to void does not do for every
  // compiler's unused-result warning. A failed removal does not fail the test.
  void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

  // A trace of a short exchange: settings, a command, an answer in two
  // reads, a parity change, closing.
  void record_sample(const std::string& path, uint64_t max_bytes = 0) {
    // Callers read the file as soon as this returns and nothing is flushed here, so destroying the
    // recorder must leave every record in the file. A failed ASSERT leaves this helper only; the
    // calling test runs on.
    std::string err;
    auto rec = trace::TraceRecorder::open(path, max_bytes, err);
    ASSERT_TRUE(rec) << err;
    rec->mark(Kind::Opened);
    trace::LineSettings s;
    s.baud = 9600;
    s.address = 1;
    s.protocol_ver = 0x20;
    rec->settings(s);
    const auto cmd = bytes("~20014041E00201FD3C\r");
    rec->line(Kind::ToUnit, cmd.data(), cmd.size());
    // The answer is cut in mid-frame and handed over in two calls. The recorder has to keep them
    // as two records, since the trace shows reads and not frames.
    const auto a1 = bytes("~2001400000"), a2 = bytes("00FDB4\r");
    rec->line(Kind::FromUnit, a1.data(), a1.size());
    rec->line(Kind::FromUnit, a2.data(), a2.size());
    // The same settings object is used again, so the second settings record differs from the first
    // in parity alone.
    s.parity = PARITY_MARK;
    rec->settings(s);
    rec->mark(Kind::Closed);
  }

  std::string dir_, path_;
};

// The sample makes seven records, and their positions matter below: 0 opened, 1 settings, 2 the
// command, 3 and 4 the answer's halves, 5 the changed settings, 6 closed.
TEST_F(TraceFileTest, RecordsReadBackInOrderWithSettingsAndRisingTimes) {
  record_sample(path_);
  trace::TraceFile t;
  std::string err;
  ASSERT_TRUE(trace::read_trace_file(path_, t, err)) << err;
  EXPECT_FALSE(t.truncated);
  EXPECT_EQ(t.version, trace::kFormatVersion);
  ASSERT_EQ(t.records.size(), 7u);
  const Kind kinds[] = {Kind::Opened, Kind::Settings, Kind::ToUnit, Kind::FromUnit,
                        Kind::FromUnit, Kind::Settings, Kind::Closed};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(t.records[i].kind, kinds[i]) << i;
  EXPECT_EQ(t.records[2].data, bytes("~20014041E00201FD3C\r"));
  EXPECT_EQ(t.records[4].data, bytes("00FDB4\r"));
  // Equal times are allowed, as two records can fall within the same microsecond.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_LE(t.records[i - 1].time_us, t.records[i].time_us);
  ASSERT_TRUE(t.has_settings);
  EXPECT_EQ(t.settings.baud, 9600u);
  EXPECT_EQ(t.settings.parity, PARITY_NONE);  // the first settings record
  EXPECT_EQ(t.settings.address, 1);
  EXPECT_EQ(t.settings.protocol_ver, 0x20);
  // The file's own settings stay at the first record, so a later change has to be decoded from the
  // payload of its record.
  trace::LineSettings later;
  ASSERT_TRUE(trace::decode_settings(t.records[5].data, later));
  EXPECT_EQ(later.parity, PARITY_MARK);
}

// 2500 bytes must come back as three records, none above kMaxDataPayload. The common time marks
// them as pieces of one write, and the sum of their sizes shows that no byte was lost or doubled
// at a split.
TEST_F(TraceFileTest, LongWritesSplitIntoRecordsOfOneTime) {
  std::string err;
  {
    // The inner scope destroys the recorder before the file is read.
    auto rec = trace::TraceRecorder::open(path_, 0, err);
    ASSERT_TRUE(rec) << err;
    std::vector<unsigned char> big(2500, 'A');
    rec->line(Kind::ToUnit, big.data(), big.size());
  }
  trace::TraceFile t;
  ASSERT_TRUE(trace::read_trace_file(path_, t, err)) << err;
  ASSERT_EQ(t.records.size(), 3u);
  std::size_t total = 0;
  for (const auto& r : t.records) {
    EXPECT_LE(r.data.size(), trace::kMaxDataPayload);
    EXPECT_EQ(r.time_us, t.records[0].time_us);
    total += r.data.size();
  }
  EXPECT_EQ(total, 2500u);
}

TEST_F(TraceFileTest, ACutAtEveryByteOfTheLastRecordStillReads) {
  record_sample(path_);
  const auto full = file_bytes(path_);
  trace::TraceFile whole;
  std::string err;
  ASSERT_TRUE(trace::parse_trace(full.data(), full.size(), whole, err));
  // kRecordOverhead is what a record takes besides its payload, so the two together give the
  // length of the last record and, counted back from the end, where it starts.
  const std::size_t last_len = trace::kRecordOverhead + whole.records.back().data.size();
  const std::size_t last_start = full.size() - last_len;
  // The first cut falls exactly between two records and leaves a shorter but whole trace, which is
  // why truncated is expected to be false there and true at the cuts after it.
  for (std::size_t cut = last_start; cut < full.size(); ++cut) {
    trace::TraceFile t;
    ASSERT_TRUE(trace::parse_trace(full.data(), cut, t, err)) << cut << ": " << err;
    EXPECT_EQ(t.records.size(), whole.records.size() - 1) << cut;
    EXPECT_EQ(t.truncated, cut != last_start) << cut;
    if (t.truncated) {
      EXPECT_EQ(t.truncated_at, last_start);
    }
  }
}

// What TraceReader reads from a file: the records, where each starts, and
// how the readable part ended.
struct Streamed {
  bool opened = false;
  std::string err;
  std::vector<trace::Record> records;
  std::vector<std::size_t> starts;
  bool truncated = false;
  std::size_t truncated_at = 0;
  std::string truncation;
};

// How the readable part ended is asked after next has returned false, because the reader goes
// record by record and meets a cut or damage only on reaching it.
Streamed stream(const std::string& path) {
  Streamed s;
  trace::TraceReader r;
  s.opened = r.open(path, s.err);
  if (!s.opened) return s;
  trace::Record rec;
  std::size_t at = 0;
  while (r.next(rec, &at)) {
    s.records.push_back(rec);
    s.starts.push_back(at);
  }
  s.truncated = r.truncated();
  s.truncated_at = r.truncated_at();
  s.truncation = r.truncation();
  return s;
}

// Record by record the reader gives what parse_trace gives for the whole
// file: whole, cut anywhere, damaged, with records of kinds it does not know
// and records larger than its buffer.
TEST_F(TraceFileTest, TheStreamingReaderReadsAsTheWholeFileParse) {
  record_sample(path_);
  std::vector<unsigned char> big = file_bytes(path_);
  // Records of the longest length, a kind of a later recorder among them.
  for (int i = 0; i < 6; ++i) {
    // Lengths run from 65535 down to 65530 and the fill from A to F, so a record mixed up with its
    // neighbour differs in both size and content. The third, of kind 77, must be passed on like
    // the others.
    std::vector<unsigned char> payload(65535 - i, static_cast<unsigned char>('A' + i));
    trace::encode_record(i == 2 ? static_cast<Kind>(77) : Kind::FromUnit, 1000 + i, payload.data(),
                         payload.size(), big);
  }
  // encode_record appends to the vector, so this size is also the offset at which the closing
  // record starts.
  const std::size_t big_size = big.size();
  trace::encode_record(Kind::Closed, 2000, nullptr, 0, big);
  std::vector<std::vector<unsigned char>> files = {file_bytes(path_), big};
  // The cuts take the last byte off the last long record, end inside that record, end three bytes
  // into the closing record, and keep just 16 bytes. The last must still open, so the header has
  // to fit in 16 bytes.
  for (std::size_t cut : {big_size - 1, big_size - 65000, big_size + 3, std::size_t{16}})
    files.emplace_back(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(cut));
  auto damaged = big;
  // 3000 bytes before the closing record lies well inside the payload of the last long one (65530
  // bytes). The sound closing record behind it must not be reported by either reader.
  damaged[big_size - 3000] ^= 0x10;
  files.push_back(damaged);
  for (std::size_t k = 0; k < files.size(); ++k) {
    write_bytes(path_, files[k]);
    trace::TraceFile whole;
    std::string err;
    // parse_trace on the same bytes is the reference; the streaming reader is compared with it and
    // not with counts written down here.
    ASSERT_TRUE(trace::parse_trace(files[k].data(), files[k].size(), whole, err)) << k << ": " << err;
    const Streamed s = stream(path_);
    ASSERT_TRUE(s.opened) << k << ": " << s.err;
    ASSERT_EQ(s.records.size(), whole.records.size()) << k;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      EXPECT_EQ(s.records[i].kind, whole.records[i].kind) << k << " " << i;
      EXPECT_EQ(s.records[i].time_us, whole.records[i].time_us) << k << " " << i;
      EXPECT_EQ(s.records[i].data, whole.records[i].data) << k << " " << i;
    }
    EXPECT_EQ(s.truncated, whole.truncated) << k;
    EXPECT_EQ(s.truncated_at, whole.truncated_at) << k;
    EXPECT_EQ(s.truncation, whole.truncation) << k;
  }
  // Reading again from where a record starts gives that record and the
  // rest.
  write_bytes(path_, big);
  const Streamed s = stream(path_);
  // The sample fills positions 0 to 6, so the first long record is at 7; the check also guards the
  // access to starts[7] below.
  ASSERT_GE(s.records.size(), 8u);
  trace::TraceReader r;
  std::string err;
  ASSERT_TRUE(r.open(path_, err)) << err;
  // The order makes the reader go to a long record, back to a short one and then forward to the
  // closing record, so that a buffer left over from an earlier position would show.
  for (std::size_t i : {std::size_t{7}, std::size_t{2}, s.records.size() - 1}) {
    ASSERT_TRUE(r.seek(s.starts[i]));
    trace::Record rec;
    std::size_t at = 0;
    ASSERT_TRUE(r.next(rec, &at)) << i;
    EXPECT_EQ(at, s.starts[i]);
    EXPECT_EQ(rec.data, s.records[i].data) << i;
    EXPECT_EQ(rec.time_us, s.records[i].time_us) << i;
  }
  // Refused as read_trace_file refuses, naming the file.
  write_bytes(path_, bytes("hello, world\n"));
  EXPECT_EQ(stream(path_).err, path_ + ": not a line trace (no trace header)");
  // rfind with position 0 tests for a prefix. The system's reason follows the colon and is left
  // out of the comparison.
  EXPECT_EQ(stream(dir_ + "/missing.trc").err.rfind("cannot read trace " + dir_ + "/missing.trc: ", 0), 0u);
}

TEST_F(TraceFileTest, ADamagedRecordEndsTheReadablePart) {
  record_sample(path_);
  auto b = file_bytes(path_);
  // Flip a payload byte of the command record (the third).
  trace::TraceFile t;
  std::string err;
  ASSERT_TRUE(trace::parse_trace(b.data(), b.size(), t, err));
  // The opening mark has no payload and the settings record has kSettingsSize bytes, so the
  // command record starts after the header, two overheads and one settings payload.
  const std::size_t third =
      trace::kHeaderSize + 2 * trace::kRecordOverhead + trace::kSettingsSize;
  b[third + 12] ^= 0x01;
  // t still holds the seven records of the good parse. parse_trace has to start it afresh, or the
  // count below would be nine instead of two.
  ASSERT_TRUE(trace::parse_trace(b.data(), b.size(), t, err));
  // The four sound records after the damaged one are not looked for: reading stops at the first
  // bad record.
  EXPECT_EQ(t.records.size(), 2u);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.truncated_at, third);
  EXPECT_EQ(t.truncation, "record checksum does not match");
}

TEST_F(TraceFileTest, RefusesWhatIsNotATraceOfThisFormat) {
  record_sample(path_);
  const auto good = file_bytes(path_);
  // The message is compared in full, so a change to the parser's wording has to be made here as
  // well; name only labels a failure.
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    const char* message;
  };
  auto v2 = good;
  // Byte 4 belongs to the version, right after the magic, so this file passes the magic check and
  // is refused for its version.
  v2[4] = 2;
  auto magic = good;
  magic[0] = 'X';
  const std::vector<Case> cases = {
      {"empty", {}, "not a line trace (no trace header)"},
      {"text", bytes("hello, world\n"), "not a line trace (no trace header)"},
      {"other magic", magic, "not a line trace (no trace header)"},
      {"header cut", std::vector<unsigned char>(good.begin(), good.begin() + 10),
       "not a line trace (header cut short)"},
      {"version 2", v2, "trace format version 2 is not supported (this build reads version 1)"},
  };
  for (const Case& c : cases) {
    trace::TraceFile t;
    std::string err;
    EXPECT_FALSE(trace::parse_trace(c.data.data(), c.data.size(), t, err)) << c.name;
    EXPECT_EQ(err, c.message) << c.name;
  }
  trace::TraceFile t;
  std::string err;
  EXPECT_FALSE(trace::read_trace_file(dir_ + "/missing.trc", t, err));
  EXPECT_NE(err.find("cannot read trace " + dir_ + "/missing.trc"), std::string::npos) << err;
}

// Six whole records remain after the cut and the second recording adds seven. Were the torn tail
// left in place, reading would stop there and the second recording would be out of reach.
TEST_F(TraceFileTest, AnExistingTraceIsContinuedAfterItsTornTailIsCut) {
  record_sample(path_);
  auto b = file_bytes(path_);
  b.resize(b.size() - 5);  // killed inside the last record
  write_bytes(path_, b);
  record_sample(path_);
  trace::TraceFile t;
  std::string err;
  ASSERT_TRUE(trace::read_trace_file(path_, t, err)) << err;
  EXPECT_FALSE(t.truncated);
  ASSERT_EQ(t.records.size(), 6u + 7u);
  EXPECT_EQ(t.records[6].kind, Kind::Opened);
  // The loop also crosses the seam between records 5 and 6, so times must not fall back when
  // another recorder continues the file.
  for (std::size_t i = 1; i < t.records.size(); ++i)
    EXPECT_LE(t.records[i - 1].time_us, t.records[i].time_us) << i;
}

TEST_F(TraceFileTest, AFileThatIsNotATraceIsRefusedAndLeftAlone) {
  const auto notes = bytes("my notes\n");
  write_bytes(path_, notes);
  std::string err;
  EXPECT_FALSE(trace::TraceRecorder::open(path_, 0, err));
  EXPECT_NE(err.find("is not a line trace"), std::string::npos) << err;
  // The refusal must come before anything is cut or appended, as the tail of a foreign file would
  // otherwise be taken for a torn record.
  EXPECT_EQ(file_bytes(path_), notes);
  EXPECT_FALSE(trace::TraceRecorder::open(dir_, 0, err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_FALSE(trace::TraceRecorder::open(dir_ + "/no/such/dir.trc", 0, err));
  EXPECT_NE(err.find("cannot create trace"), std::string::npos) << err;
}

TEST_F(TraceFileTest, RotationKeepsEachFileWithinTheLimitAndSelfContained) {
  // 40 chunks of 300 bytes make 12000 bytes, while a file of 4096 has room for at most 13 chunks,
  // so the recorder has to rotate more than once.
  const uint64_t limit = 4096;
  std::string err;
  std::size_t written = 0;
  {
    auto rec = trace::TraceRecorder::open(path_, limit, err);
    ASSERT_TRUE(rec) << err;
    trace::LineSettings s;
    s.baud = 19200;
    s.address = 7;
    rec->settings(s);
    const std::vector<unsigned char> chunk(300, 'B');
    for (int i = 0; i < 40; ++i) {
      rec->line(i % 2 ? Kind::FromUnit : Kind::ToUnit, chunk.data(), chunk.size());
      written += chunk.size();
    }
    rec->flush();
    // The error is looked at after the flush, when the chunks have been written.
    EXPECT_EQ(rec->error(), "");
  }
  std::size_t line_bytes = 0;
  for (const std::string& f : {path_ + ".1", path_}) {
    const auto b = file_bytes(f);
    EXPECT_LE(b.size(), limit) << f;
    trace::TraceFile t;
    ASSERT_TRUE(trace::parse_trace(b.data(), b.size(), t, err)) << f << ": " << err;
    EXPECT_FALSE(t.truncated) << f;
    ASSERT_FALSE(t.records.empty()) << f;
    // The settings were given once, before the first chunk. Finding them at the head of both files
    // shows that the recorder repeats them after a rotation.
    EXPECT_EQ(t.records[0].kind, Kind::Settings) << f;
    EXPECT_EQ(t.settings.baud, 19200u) << f;
    EXPECT_EQ(t.settings.address, 7) << f;
    for (const auto& r : t.records)
      if (r.kind != Kind::Settings) line_bytes += r.data.size();
  }
  // One rotation generation is kept: the two files hold the newest bytes,
  // less than all of them.
  EXPECT_GT(line_bytes, limit);
  // Two files of at most 4096 bytes hold no more than 8192 of the 12000 bytes, so some must have
  // gone.
  EXPECT_LT(line_bytes, written);
}

// The recorder is still alive when the file is read, so the record can have got there by the flush
// alone and not by the recorder's destruction.
TEST_F(TraceFileTest, FlushPutsEverythingInTheFileWhileRecording) {
  std::string err;
  auto rec = trace::TraceRecorder::open(path_, 0, err);
  ASSERT_TRUE(rec) << err;
  const auto cmd = bytes("~200142410000FDB2\r");
  rec->line(Kind::ToUnit, cmd.data(), cmd.size());
  rec->flush();
  trace::TraceFile t;
  ASSERT_TRUE(trace::read_trace_file(path_, t, err)) << err;
  ASSERT_EQ(t.records.size(), 1u);
  EXPECT_EQ(t.records[0].data, cmd);
}

}  // namespace
