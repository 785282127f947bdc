// The recording port: every byte written and read through it, and the
// bytes it drops unread, reach the trace with the line's settings; opening,
// parity changes and closing are recorded; the port still works as the one
// it wraps.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/port.h"
#include "host/trace_port.h"
#include "host/trace_reader.h"

namespace {

using trace::Kind;

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reads what the port has within a generous time.
std::vector<unsigned char> read_all(Port& p, std::size_t want) {
  // At most 200 waits of 25 ms, about five seconds. On running out of time it returns what has
  // come, and the caller's comparison fails on the short result.
  std::vector<unsigned char> got;
  for (int i = 0; i < 200 && got.size() < want; ++i) {
    pollfd pfd{p.fd(), POLLIN, 0};
    ::poll(&pfd, 1, 25);
    unsigned char buf[256];
    // The result of poll is not needed: a read with nothing there adds nothing and the loop tries
    // again.
    const ssize_t n = p.read_some(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// The test plays the unit on one end of a memory pair, and the port under test wraps the other
// end. The recorder is shared between that port and the fixture, which needs it to flush after the
// port is gone.
class TracePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trace_port_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string err;
    rec_ = trace::TraceRecorder::open(dir_ + "/line.trc", 0, err);
    ASSERT_TRUE(rec_) << err;
    auto pair = make_memory_pair();
    unit_ = std::move(pair.second);
    // The speed is left unset, as the memory end has none yet; address and version must reappear
    // in each settings record that is checked.
    trace::LineSettings s;
    s.address = 3;
    s.protocol_ver = 0x21;
    port_ = std::make_unique<trace::TracePort>(std::move(pair.first), rec_, s);
  }
  void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

  // The port goes first and the flush comes second, so that whatever the port records on its way
  // out is in the file too. port_ is null afterwards, so this has to be a test's last use of it.
  trace::TraceFile read_back() {
    port_.reset();
    rec_->flush();
    trace::TraceFile t;
    std::string err;
    EXPECT_TRUE(trace::read_trace_file(dir_ + "/line.trc", t, err)) << err;
    return t;
  }

  std::string dir_;
  // The directory is removed in TearDown while the recorder may still hold its file open, which
  // POSIX allows; the members are destroyed after that, port_ before rec_.
  std::shared_ptr<trace::TraceRecorder> rec_;
  std::unique_ptr<Port> unit_;
  std::unique_ptr<trace::TracePort> port_;
};

TEST_F(TracePortTest, RecordsBothDirectionsSettingsAndTheLineOpeningAndClosing) {
  ASSERT_TRUE(port_->open(19200));
  const auto cmd = bytes("~21034041E00201FD3A\r");
  ASSERT_TRUE(port_->write_all(cmd.data(), cmd.size()));
  EXPECT_EQ(read_all(*unit_, cmd.size()), cmd);  // the bytes still go through
  const auto answer = bytes("~210340000000FDB3\r");
  ASSERT_TRUE(unit_->write_all(answer.data(), answer.size()));
  EXPECT_EQ(read_all(*port_, answer.size()), answer);
  ASSERT_TRUE(port_->set_parity(PARITY_EVEN));
  ASSERT_TRUE(port_->set_parity(PARITY_EVEN));  // no change, no record
  // read_back destroys the port later on; the single Closed expected below means that an already
  // closed port records no second one.
  port_->close();
  EXPECT_FALSE(port_->is_open());

  const trace::TraceFile t = read_back();
  std::vector<Kind> kinds;
  std::vector<unsigned char> to_unit, from_unit;
  for (const auto& r : t.records) {
    // The answer may be read in several pieces, so a run of FromUnit records counts as one entry.
    // Other kinds are entered each time, which keeps the two settings records in a row apart.
    if (kinds.empty() || kinds.back() != r.kind || r.kind != Kind::FromUnit) kinds.push_back(r.kind);
    if (r.kind == Kind::ToUnit) to_unit.insert(to_unit.end(), r.data.begin(), r.data.end());
    if (r.kind == Kind::FromUnit) from_unit.insert(from_unit.end(), r.data.begin(), r.data.end());
  }
  // The memory end is handed over open (speed unknown), then opened at a speed.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Opened, Kind::Settings, Kind::Settings, Kind::ToUnit,
                                      Kind::FromUnit, Kind::Settings, Kind::Closed}));
  EXPECT_EQ(to_unit, cmd);
  EXPECT_EQ(from_unit, answer);
  ASSERT_TRUE(t.has_settings);
  EXPECT_EQ(t.settings.baud, 0u);
  trace::LineSettings opened;
  // Record 0 is the opening and record 1 the settings without a speed; record 2 comes from opening
  // at 19200.
  ASSERT_TRUE(trace::decode_settings(t.records[2].data, opened));
  EXPECT_EQ(opened.baud, 19200u);
  EXPECT_EQ(opened.parity, PARITY_NONE);
  EXPECT_EQ(opened.address, 3);
  EXPECT_EQ(opened.protocol_ver, 0x21);
  trace::LineSettings changed;
  // The last record is the closing, so the one before it is the parity change.
  ASSERT_TRUE(trace::decode_settings(t.records[t.records.size() - 2].data, changed));
  EXPECT_EQ(changed.parity, PARITY_EVEN);
}

TEST_F(TracePortTest, BytesDroppedUnreadAreRecordedToo) {
  ASSERT_TRUE(port_->open(9600));
  const auto late = bytes("~2001400000");
  ASSERT_TRUE(unit_->write_all(late.data(), late.size()));
  // Wait until the bytes are there before dropping them.
  pollfd pfd{port_->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  port_->discard_input();
  unsigned char buf[16];
  // Zero means nothing to read and no error.
  EXPECT_EQ(port_->read_some(buf, sizeof buf), 0);  // dropped for the reader
  const trace::TraceFile t = read_back();
  std::vector<unsigned char> from_unit;
  for (const auto& r : t.records)
    if (r.kind == Kind::FromUnit) from_unit.insert(from_unit.end(), r.data.begin(), r.data.end());
  // Equality also rules out a second copy: the dropped bytes are recorded once.
  EXPECT_EQ(from_unit, late);
}

TEST_F(TracePortTest, AFailedOpenRecordsNothingAndSaysWhy) {
  std::string err;
  // make_port succeeds for a device that does not exist; the failure comes when the port is
  // opened.
  auto serial = make_port(dir_ + "/no-such-tty", err);
  ASSERT_TRUE(serial) << err;
  // The fixture's recorder already has the opening and settings of the memory port, so an empty
  // trace can be checked only with a recorder of its own.
  std::shared_ptr<trace::TraceRecorder> own = trace::TraceRecorder::open(dir_ + "/own.trc", 0, err);
  ASSERT_TRUE(own) << err;
  {
    // The port is destroyed before the flush, so a closing record for a line that never opened
    // would be seen as well.
    trace::TracePort p(std::move(serial), own, trace::LineSettings{});
    EXPECT_FALSE(p.open(9600));
    EXPECT_NE(p.error().find("cannot open"), std::string::npos) << p.error();
    EXPECT_EQ(p.describe(), dir_ + "/no-such-tty");
  }
  own->flush();
  trace::TraceFile t;
  ASSERT_TRUE(trace::read_trace_file(dir_ + "/own.trc", t, err)) << err;
  EXPECT_TRUE(t.records.empty());
}

}  // namespace
