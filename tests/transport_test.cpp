// The transport on an in-memory line: commands on the wire, answers laid out
// for the driver, and every way a command in flight can end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/pmbus_protocol.h"
#include "host/smd_controller.h"
#include "tests/support/device_rig.h"
#include "tests/support/recording_sink.h"

namespace {

using norvtest::RecordingSink;

// A transport whose driver records every answer and error.
class ProbeProtocol : public PMBusProtocol {
 public:
  // Copies the decoded answer out of the driver's buffer. LENID sits at answer[4] and answer[5],
  // low byte first, and counts hex characters, so halving it gives INFO bytes: 0x0006 >> 1 is 3,
  // and with the six header bytes nine bytes are kept.
  bool process_payload() override {
    const unsigned len = (answer[4] | (answer[5] << 8)) >> 1;
    payloads.emplace_back(answer, answer + 6 + len);
    return false;
  }
  // The kind is noted before the base handler runs, because that handler ends the command and a
  // test wants the state that led to it. Without the base call the command would not be ended the
  // way the driver ends it.
  void process_error() override {
    errors.push_back(transport_error_name(last_error_kind));
    PMBusProtocol::process_error();
  }
  // Lets a pump loop wait on the command without calling RefreshStatus, which would itself notice
  // a run-out time-out and end the command.
  bool Busy() const { return CommandInFlight(); }

  // One entry per answer accepted, as laid out for the driver: version, address, CID1, RTN, LENID
  // low byte, LENID high byte, then INFO from index 6. The tests index into this layout directly.
  std::vector<std::vector<unsigned char>> payloads;
  std::vector<std::string> errors;
};

// Puts one device with recording hooks on a line of its own, with the test playing the unit. A
// test sends with write_pmbus_cmd, drains or checks the command with line_text, answers with
// to_device and then pumps; nothing the test writes reaches the device until solo.pump runs.
class TransportTest : public ::testing::Test {
 protected:
  // The port is opened before Init. With the empty configuration the device talks to unit 1, which
  // the expected frames and the default address of answer_frame rely on.
  void SetUp() override {
    ASSERT_TRUE(dev.OpenPort());
    ASSERT_TRUE(dev.Init(controller, 7, Json::Value(Json::objectValue)));
  }

  // Reads whatever has reached the unit's end until a read gives nothing or fails, the two being
  // treated alike. Many tests call it just to throw the command away, so that a later look at the
  // line starts empty.
  std::string line_text() {
    std::string s;
    unsigned char buf[8192];
    for (;;) {
      const ssize_t n = unit->read_some(buf, sizeof buf);
      if (n <= 0) break;
      s.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return s;
  }
  // An ASSERT in a helper leaves the helper and not the test, so after a failed write the calling
  // test still runs on and its own checks fail as well.
  void to_device(const std::vector<unsigned char>& bytes) {
    ASSERT_TRUE(unit->write_all(bytes.data(), bytes.size()));
  }
  // An answer of the AC group (CID1 0x40) unless cid1 says otherwise.
  std::vector<unsigned char> answer_frame(const std::vector<unsigned char>& info,
                                          unsigned char rtn = 0, unsigned char adr = 1,
                                          unsigned char cid1 = 0x40) {
    // Builds the complete frame: a start character, 12 header characters, two per INFO byte, four
    // of CHKSUM and the end character, 18 + 2n in all. One INFO byte gives 20 characters, 846 give
    // 1710.
    return yd1363::encode_frame(0x20, adr, cid1, rtn, info.data(), info.size());
  }
  // Pumps until the command ends or the deadline passes.
  void pump_until_idle(int max_ms) {
    // Running into the deadline is not reported here, so a caller has to check afterwards how the
    // command ended. The steady clock keeps the wait unaffected by changes of the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (dev.Busy() && std::chrono::steady_clock::now() < end) solo.pump(20);
  }

  // Declared ahead of the controller, which keeps a pointer to it: members are destroyed in
  // reverse order, so the sink outlives the controller and the device that may still report to it.
  RecordingSink sink;
  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>(&sink);
  // Must stay above solo, which is built on a reference to it and has to be gone before the device
  // is.
  ProbeProtocol dev;
  // The device alone on a line; the test holds the unit's end.
  norvtest::SoloLine solo{dev};
  // A reference to the rig's own pointer, so unit.reset() in a test really closes the unit's end
  // of the line.
  std::unique_ptr<Port>& unit = solo.unit;
};

// Checks the exact characters of a command with one data byte, and that it occupies the device
// until something ends it.
TEST_F(TransportTest, CommandIsFramedOnTheLineAndStaysInFlight) {
  const unsigned char one = 1;
  EXPECT_TRUE(dev.RefreshStatus());
  EXPECT_GT(dev.write_pmbus_cmd(0x40, 0x41, &one, 1), 0);
  // LENGTH is E002: LENID 002 for the two characters of one byte, led by the digit that brings the
  // sum of the length digits to a multiple of 16 (0+0+2+14). The ASCII codes from "20" to the last
  // "01" add up to 0x2C4, and 0x10000 - 0x2C4 is the CHKSUM FD3C.
  EXPECT_EQ(line_text(), "~20014041E00201FD3C\r");
  EXPECT_TRUE(dev.IsProcessing());
  EXPECT_FALSE(dev.RefreshStatus()) << "a command in flight holds the next one back";
  ASSERT_EQ(sink.commands().size(), 1u);
  EXPECT_EQ(sink.commands()[0], std::make_pair(0x40, 0x41));
}

// Without data LENID is 000 and so is its check digit, giving LENGTH 0000 and no INFO. The twelve
// characters add up to 0x24C, hence the CHKSUM FDB4.
TEST_F(TransportTest, CommandWithoutData) {
  dev.write_pmbus_cmd(0x40, 0x41);
  EXPECT_EQ(line_text(), "~200140410000FDB4\r");
}

// Follows a good answer from the line to process_payload and checks that the device is then free
// for the next command.
TEST_F(TransportTest, GoodAnswerIsLaidOutForTheDriver) {
  dev.write_pmbus_cmd(0x40, 0x41);
  line_text();
  to_device(answer_frame({0x10, 0xAA, 0xBB}));
  solo.pump(100);
  ASSERT_EQ(dev.payloads.size(), 1u);
  // Three INFO bytes are six characters, so LENID is 0x006 and stored as 06 00. The check digit
  // that leads LENGTH on the line is not part of the stored value.
  const std::vector<unsigned char> want = {0x20, 0x01, 0x40, 0x00, 0x06, 0x00, 0x10, 0xAA, 0xBB};
  EXPECT_EQ(dev.payloads[0], want);
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_TRUE(dev.RefreshStatus());
}

// 846 INFO bytes are 1692 characters, 0x69C, so both LENID bytes are nonzero and a swapped order
// would show. The answer carries CID1 0x41 because it has to match the group of the command sent.
TEST_F(TransportTest, LongLenidIsStoredLowByteFirst) {
  dev.write_pmbus_cmd(0x41, 0x41);
  line_text();
  std::vector<unsigned char> info(846, 0x5A);
  to_device(answer_frame(info, 0, 1, 0x41));
  pump_until_idle(2000);
  ASSERT_EQ(dev.payloads.size(), 1u);
  EXPECT_EQ(dev.payloads[0][4], 0x9C);  // LENID 0x69C
  EXPECT_EQ(dev.payloads[0][5], 0x06);
  EXPECT_EQ(dev.payloads[0].size(), 6u + 846u);
}

TEST_F(TransportTest, NoiseAndPiecesStillGiveOneAnswer) {
  dev.write_pmbus_cmd(0x40, 0x41);
  line_text();
  auto frame = answer_frame({0x00, 0x01, 0x02});
  // None of these bytes is the start character '~', so they have to be skipped without an error.
  // 0x31 is the digit '1', which shows that a valid hex character outside a frame does no harm
  // either.
  std::vector<unsigned char> noisy = {0xFF, 0x00, 0x31};
  noisy.insert(noisy.end(), frame.begin(), frame.end());
  // The 24-character frame with three noise bytes in front is 27 bytes, cut into five pieces of 5
  // and one of 2. The first piece already holds the first two characters of the frame, so the
  // decoder must carry a partial frame from one pump to the next.
  for (std::size_t i = 0; i < noisy.size(); i += 5) {
    std::vector<unsigned char> piece(noisy.begin() + i, noisy.begin() + std::min(noisy.size(), i + 5));
    to_device(piece);
    solo.pump(5);
  }
  ASSERT_EQ(dev.payloads.size(), 1u);
  EXPECT_TRUE(dev.errors.empty());
}

// Sends one command per case and answers it with something that must end it as an error: a damaged
// frame as "frame", a well-formed one with a nonzero RTN as "rtn".
TEST_F(TransportTest, BadFramesAndRtnGoToProcessError) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::string kind;
  };
  auto bad_chk = answer_frame({0x01});
  // The last character is the end mark, so size - 2 is the last CHKSUM digit. Swapping in '0' or
  // '1' keeps it a valid hex digit, which makes the sum the one thing wrong.
  bad_chk[bad_chk.size() - 2] = bad_chk[bad_chk.size() - 2] == '0' ? '1' : '0';
  auto bad_hex = answer_frame({0x01});
  // Index 0 is the start character and 1 and 2 the version, so this spoils the first digit of the
  // address.
  bad_hex[3] = 'x';
  auto truncated = answer_frame({0x01});
  truncated.resize(8);
  auto after = answer_frame({0x01});
  // Eight characters of one frame run straight into a whole one with no end character between. The
  // second would be a good answer on its own, yet the case expects a frame error and no payload.
  truncated.insert(truncated.end(), after.begin(), after.end());
  const std::vector<Case> cases = {
      {"bad CHKSUM", bad_chk, "frame"},
      {"bad hex digit", bad_hex, "frame"},
      {"RTN 0x02", answer_frame({}, 0x02), "rtn"},
      {"RTN 0x04", answer_frame({}, 0x04), "rtn"},
      {"truncated frame", truncated, "frame"},
  };
  for (const auto& c : cases) {
    // One device serves all the cases, so its records are emptied before each command and the
    // checks below see this case alone.
    dev.payloads.clear();
    dev.errors.clear();
    dev.write_pmbus_cmd(0x40, 0x41);
    line_text();
    to_device(c.bytes);
    solo.pump(100);
    EXPECT_TRUE(dev.payloads.empty()) << c.what;
    // Must be an ASSERT: the next line reads errors[0], which does not exist in an empty vector.
    ASSERT_FALSE(dev.errors.empty()) << c.what;
    EXPECT_EQ(dev.errors[0], c.kind) << c.what;
    EXPECT_FALSE(dev.IsProcessing()) << c.what << ": the error ends the command";
  }
}

// A driver that sends its next command from process_payload, as the poll
// cycle does: the next command of the same group (CID1 0x40), whose answer a
// stale frame of that group cannot be told from by its CID1.
class ChainingProtocol : public ProbeProtocol {
 public:
  // The base class records the payload first, so size() is 1 exactly for the first answer. That
  // sends one follow-up command; a second payload makes the size 2 and nothing more goes out.
  bool process_payload() override {
    ProbeProtocol::process_payload();
    if (payloads.size() == 1) write_pmbus_cmd(0x40, 0x43);
    return true;
  }
};

// Runs the same bytes with and without flush_input_on_send, on a fresh rig each time. The second
// frame is already waiting when process_payload sends the next command, and it has the right
// address and CID1, so dropping the input at that moment is what keeps it from being taken.
TEST(TransportStale, BytesBehindAnAnswerAreNotTheNextCommandsAnswer) {
  for (const bool flush : {true, false}) {
    RecordingSink sink;
    auto ctl = std::make_shared<SMDController>(&sink);
    ChainingProtocol dev;
    dev.flush_input_on_send = flush ? 1 : 0;
    norvtest::SoloLine solo(dev);
    auto& unit = solo.unit;
    ASSERT_TRUE(dev.OpenPort());
    dev.Init(ctl, 1, Json::Value(Json::objectValue));
    dev.write_pmbus_cmd(0x40, 0x41);
    // The answer and a stale second frame arrive in one piece.
    const std::vector<unsigned char> a = {0x01}, b = {0x02};
    auto bytes = yd1363::encode_frame(0x20, 1, 0x40, 0, a.data(), a.size());
    const auto stale = yd1363::encode_frame(0x20, 1, 0x40, 0, b.data(), b.size());
    bytes.insert(bytes.end(), stale.begin(), stale.end());
    // A single write matters here: were the stale frame to arrive after the second command was
    // sent, flushing at send time could not remove it.
    ASSERT_TRUE(unit->write_all(bytes.data(), bytes.size()));
    // Well under the default idle time-out of 1000 ms, so the second command cannot have timed out
    // when the check for IsProcessing comes.
    solo.pump(100);
    if (flush) {
      EXPECT_EQ(dev.payloads.size(), 1u) << "the stale frame was taken as an answer";
      EXPECT_TRUE(dev.IsProcessing()) << "the second command still waits for its answer";
    } else {
      EXPECT_EQ(dev.payloads.size(), 2u) << "without flushing every frame is handed on";
    }
  }
}

// A frame from unit 2 neither answers nor fails the command sent to unit 1: no payload, no error,
// and the command stays in flight until unit 1 answers.
TEST_F(TransportTest, AnswerFromAnotherAddressIsIgnored) {
  dev.write_pmbus_cmd(0x40, 0x41);
  line_text();
  to_device(answer_frame({0x01}, 0, 2));
  solo.pump(50);
  EXPECT_TRUE(dev.payloads.empty());
  EXPECT_TRUE(dev.errors.empty());
  EXPECT_TRUE(dev.IsProcessing()) << "still waiting for our unit";
  to_device(answer_frame({0x01}));
  solo.pump(50);
  EXPECT_EQ(dev.payloads.size(), 1u);
}

// An answer is the command's only when its CID1 is the command's: another
// group's answer (late after an earlier time-out, or delayed on the line) is
// reported as "unexpected", never handed to process_payload, and the command
// goes on waiting for its own answer.
TEST_F(TransportTest, AnswerOfAnotherGroupIsNotTheCommandsAnswer) {
  struct Case {
    const char* what;
    // CID1 of the command, CID1 of the answer, and the answer's RTN.
    unsigned char sent, answered, rtn;
    bool taken;
  };
  // The last row gives a foreign answer an error RTN as well. It still must not end the command,
  // so the group has to be compared before RTN is acted on.
  const std::vector<Case> cases = {
      {"AC command, AC answer", 0x40, 0x40, 0x00, true},
      {"DC command, DC answer", 0x42, 0x42, 0x00, true},
      {"rectifier command, AC answer", 0x41, 0x40, 0x00, false},
      {"AC command, DC answer", 0x40, 0x42, 0x00, false},
      {"AC command, rectifier RTN 0x06", 0x40, 0x41, 0x06, false},
  };
  for (const auto& c : cases) {
    dev.payloads.clear();
    dev.errors.clear();
    // The number of TransportError reports is checked per case, so earlier reports have to go.
    sink.calls.clear();
    dev.write_pmbus_cmd(c.sent, 0x41);
    line_text();
    const std::vector<unsigned char> info = {0x05};
    to_device(yd1363::encode_frame(0x20, 1, c.answered, c.rtn, info.data(), info.size()));
    solo.pump(50);
    // Two records are compared here: the sink holds what was reported to the host, dev.errors what
    // went through process_error. A foreign answer belongs in the first and not in the second,
    // since process_error would end the command.
    const auto errs = sink.of({"TransportError"});
    if (c.taken) {
      ASSERT_EQ(dev.payloads.size(), 1u) << c.what;
      EXPECT_EQ(dev.payloads[0][2], c.answered) << c.what;
      EXPECT_TRUE(errs.empty()) << c.what;
      EXPECT_FALSE(dev.IsProcessing()) << c.what;
      continue;
    }
    EXPECT_TRUE(dev.payloads.empty()) << c.what << ": decoded as the command's answer";
    EXPECT_TRUE(dev.errors.empty()) << c.what << ": the command must not end on it";
    ASSERT_EQ(errs.size(), 1u) << c.what;
    EXPECT_EQ(errs[0].key, "unexpected") << c.what;
    char names[64];
    // For the rectifier row this reads "CID1 0x40 while waiting for CID1 0x41". The report has to
    // name both groups, and in this order.
    std::snprintf(names, sizeof names, "CID1 0x%02X while waiting for CID1 0x%02X", c.answered,
                  c.sent);
    EXPECT_NE(errs[0].value.find(names), std::string::npos) << c.what << ": " << errs[0].value;
    EXPECT_TRUE(dev.IsProcessing()) << c.what << ": still waiting for its own answer";
    // The right answer still counts within the time-out.
    to_device(yd1363::encode_frame(0x20, 1, c.sent, 0, info.data(), info.size()));
    solo.pump(50);
    ASSERT_EQ(dev.payloads.size(), 1u) << c.what;
    EXPECT_EQ(dev.payloads[0][2], c.sent) << c.what;
    EXPECT_FALSE(dev.IsProcessing()) << c.what;
  }
}

// The case that put one group's values into another's place: a command
// times out, the next group's command goes out, and only then the first
// command's answer arrives.
TEST_F(TransportTest, LateAnswerAfterATimeoutIsNotTheNextCommandsAnswer) {
  // The first number is the longest silence allowed and the second the bound on the whole answer,
  // both in milliseconds. Short values let the first command run out quickly.
  dev.SetAnswerTimeouts(40, 100);
  dev.write_pmbus_cmd(0x40, 0x41);
  pump_until_idle(2000);
  ASSERT_EQ(dev.errors, std::vector<std::string>{"timeout"});
  dev.errors.clear();
  // Long values again before the second command, so that the pumps below cannot run it into a
  // time-out of its own.
  dev.SetAnswerTimeouts(2000, 4000);
  dev.write_pmbus_cmd(0x41, 0x41);
  // Takes both commands off the line, the timed-out one included, as neither was read before.
  line_text();
  const std::vector<unsigned char> ac = {0x11, 0x22}, rect = {0x33};
  auto bytes = yd1363::encode_frame(0x20, 1, 0x40, 0, ac.data(), ac.size());
  to_device(bytes);
  solo.pump(50);
  EXPECT_TRUE(dev.payloads.empty()) << "the AC answer was decoded as the rectifier command's";
  EXPECT_TRUE(dev.IsProcessing());
  to_device(yd1363::encode_frame(0x20, 1, 0x41, 0, rect.data(), rect.size()));
  solo.pump(50);
  ASSERT_EQ(dev.payloads.size(), 1u);
  // The payload must be the rectifier frame in both group and content; 0x33 at index 6 is its
  // first INFO byte, where the late AC answer would have shown 0x11.
  EXPECT_EQ(dev.payloads[0][2], 0x41);
  EXPECT_EQ(dev.payloads[0][6], 0x33);
  EXPECT_TRUE(dev.errors.empty());
}

// A duplicate of an answer already taken must not be decoded a second time, though its address and
// CID1 fit the last command. It is reported and counted instead.
TEST_F(TransportTest, AnswerWithNothingInFlightIsNotDecoded) {
  dev.write_pmbus_cmd(0x40, 0x41);
  to_device(answer_frame({0x01}));
  solo.pump(50);
  ASSERT_EQ(dev.payloads.size(), 1u);
  ASSERT_FALSE(dev.IsProcessing());
  // The same answer again (a unit's late duplicate): the line hands it to
  // the device that sent last, whose transport reports it.
  to_device(answer_frame({0x01}));
  solo.pump(50);
  EXPECT_EQ(dev.payloads.size(), 1u);
  const auto errs = sink.of({"TransportError"});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].key, "unexpected");
  // The whole frame counts as stray, from start to end character: 18 + 2 = 20 bytes for one INFO
  // byte.
  EXPECT_EQ(solo.line.counters().stray_bytes, static_cast<long long>(answer_frame({0x01}).size()));
}

// No answer comes at all, so the 60 ms of silence run out before the 200 ms total. The command
// then fails once, is counted as one time-out in a row, and the device is free again.
TEST_F(TransportTest, TimeoutEndsTheCommand) {
  dev.SetAnswerTimeouts(60, 200);
  dev.write_pmbus_cmd(0x40, 0x41);
  pump_until_idle(2000);
  ASSERT_EQ(dev.errors.size(), 1u);
  EXPECT_EQ(dev.errors[0], "timeout");
  EXPECT_TRUE(dev.payloads.empty());
  EXPECT_EQ(dev.ConsecutiveTimeouts(), 1);
  EXPECT_TRUE(dev.RefreshStatus());
}

TEST_F(TransportTest, RefreshStatusNoticesARunOutTimeout) {
  dev.SetAnswerTimeouts(30, 100);
  dev.write_pmbus_cmd(0x40, 0x41);
  EXPECT_FALSE(dev.RefreshStatus());
  // Nothing is pumped during this sleep, so it is the next RefreshStatus itself that has to find
  // the 30 ms used up and report the time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(dev.RefreshStatus());
  ASSERT_EQ(dev.errors.size(), 1u);
  EXPECT_EQ(dev.errors[0], "timeout");
}

// IsStalled must stay false before each of the kStallAfter commands and turn true after the last
// has timed out. A stalled device can still send, and one answer clears the state.
TEST_F(TransportTest, StalledAfterTimeoutsInARowUntilAnAnswer) {
  dev.SetAnswerTimeouts(20, 50);
  for (int i = 0; i < SMDSPDevice::kStallAfter; ++i) {
    EXPECT_FALSE(dev.IsStalled());
    dev.write_pmbus_cmd(0x40, 0x41);
    pump_until_idle(1000);
  }
  EXPECT_TRUE(dev.IsStalled());
  line_text();
  dev.write_pmbus_cmd(0x40, 0x41);
  to_device(answer_frame({0x00}));
  solo.pump(50);
  EXPECT_FALSE(dev.IsStalled());
}

TEST_F(TransportTest, SlowLongAnswerIsNotCutOff) {
  // 150 ms without a byte ends a command; this answer takes about a second
  // but never pauses that long.
  ASSERT_TRUE(dev.InitSetting(norvtest::json(R"({"appSetting":{"timeout_ms":"150"}})")));
  dev.write_pmbus_cmd(0x41, 0x41);
  line_text();
  const auto frame = answer_frame(std::vector<unsigned char>(846, 0x33), 0, 1, 0x41);
  const std::size_t pieces = 20;
  // Rounding up keeps the number of pieces from going over 20: 1710 / 20 + 1 is 86 characters, so
  // 19 full pieces and one of 76.
  const std::size_t step = frame.size() / pieces + 1;
  for (std::size_t i = 0; i < frame.size(); i += step) {
    std::vector<unsigned char> piece(frame.begin() + i,
                                     frame.begin() + std::min(frame.size(), i + step));
    to_device(piece);
    // Keeps pumping for the full 50 ms even when the piece has been read, which sets the pace of
    // the answer. Each piece has to restart the idle count, or the 150 ms would run out at about
    // the fourth.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) solo.pump(10);
  }
  pump_until_idle(500);
  EXPECT_TRUE(dev.errors.empty()) << (dev.errors.empty() ? "" : dev.errors[0]);
  ASSERT_EQ(dev.payloads.size(), 1u);
  EXPECT_EQ(dev.payloads[0].size(), 6u + 846u);
}

// With no command in flight a closed line shows as -1 from pump. From then on the device reports a
// closed port, is not ready, and refuses a command with a negative result instead of starting a
// time-out.
TEST_F(TransportTest, PeerClosingTheLineClosesThePort) {
  unit.reset();
  EXPECT_EQ(solo.pump(50), -1);
  EXPECT_FALSE(dev.PortIsOpen());
  EXPECT_FALSE(dev.RefreshStatus());
  EXPECT_LT(dev.write_pmbus_cmd(0x40, 0x41), 0);
  EXPECT_FALSE(dev.PortError().empty()) << "the refused command says why";
}

TEST_F(TransportTest, PeerClosingTheLineDuringACommandEndsIt) {
  std::vector<std::string> lost;
  // The second hook is the one told of a lost line; it must fire once for one loss.
  solo.line.SetHooks({{}, [&](const std::string& w) { lost.push_back(w); }, {}});
  ASSERT_GT(dev.write_pmbus_cmd(0x40, 0x41), 0);
  unit.reset();
  EXPECT_EQ(solo.pump(50), -1);
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_FALSE(dev.PortError().empty()) << "the device in flight hears of the failure";
  // One failure gives one report, although both the line and the command in flight are affected by
  // it.
  EXPECT_EQ(sink.of({"TransportError"}).size(), 1u);
}

// Reset must free the device at once, with no answer and no time-out, and be seen by the host as a
// single Reset call.
TEST_F(TransportTest, ResetEndsTheCommandInFlight) {
  dev.write_pmbus_cmd(0x40, 0x41);
  EXPECT_TRUE(dev.IsProcessing());
  dev.Reset();
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(sink.of({"Reset"}).size(), 1u);
}

// Reads each configuration into a new transport and checks the result, the values in force and the
// text of a refusal.
TEST_F(TransportTest, SettingsOfTheTransport) {
  struct Case {
    const char* config;
    bool ok;
    // Address and idle time-out expected after InitSetting. In a refused row they are the defaults
    // 1 and 1000, since nothing from a refused configuration may be taken.
    int address;
    int idle_ms;
    const char* says;  // part of SettingsError() for a refusal
  };
  // Both ranges include their ends: 0 and 255, 1 and 60000 are accepted, 256 and 60001 refused. A
  // null value, or an "appSetting" that is not an object, counts as not given, while a wrong type
  // such as true or a list is refused.
  const std::vector<Case> cases = {
      {R"({})", true, 1, 1000, ""},
      {R"({"appSetting":{}})", true, 1, 1000, ""},
      {R"({"appSetting":{"address":"5","timeout_ms":"300"}})", true, 5, 300, ""},
      {R"({"appSetting":"not an object"})", true, 1, 1000, ""},
      {R"({"appSetting":{"address":7,"timeout_ms":250}})", true, 7, 250, ""},
      {R"({"appSetting":{"address":"0"}})", true, 0, 1000, ""},
      {R"({"appSetting":{"address":"255"}})", true, 255, 1000, ""},
      {R"({"appSetting":{"address":"007"}})", true, 7, 1000, ""},
      {R"({"appSetting":{"address":3.0}})", true, 3, 1000, ""},
      {R"({"appSetting":{"timeout_ms":"1"}})", true, 1, 1, ""},
      {R"({"appSetting":{"timeout_ms":"60000"}})", true, 1, 60000, ""},
      // Text that is not a whole decimal number, or is out of range.
      {R"({"appSetting":{"address":"300"}})", false, 1, 1000,
       "\"address\" must be a whole number from 0 to 255, not \"300\""},
      {R"({"appSetting":{"address":"abc"}})", false, 1, 1000,
       "\"address\" must be a whole number from 0 to 255, not \"abc\""},
      {R"({"appSetting":{"address":""}})", false, 1, 1000, "not \"\""},
      {R"({"appSetting":{"address":" 5"}})", false, 1, 1000, "not \" 5\""},
      {R"({"appSetting":{"address":"5 "}})", false, 1, 1000, "not \"5 \""},
      {R"({"appSetting":{"address":"+5"}})", false, 1, 1000, "not \"+5\""},
      {R"({"appSetting":{"address":"-1"}})", false, 1, 1000, "not \"-1\""},
      {R"({"appSetting":{"address":"5x"}})", false, 1, 1000, "not \"5x\""},
      {R"({"appSetting":{"address":"0x10"}})", false, 1, 1000, "not \"0x10\""},
      {R"({"appSetting":{"address":"1.5"}})", false, 1, 1000, "not \"1.5\""},
      {R"({"appSetting":{"address":"256"}})", false, 1, 1000, "from 0 to 255"},
      {R"({"appSetting":{"address":"99999999999999999999999999"}})", false, 1, 1000,
       "from 0 to 255"},
      // JSON values that are not whole numbers in range.
      {R"({"appSetting":{"address":1e20}})", false, 1, 1000, "from 0 to 255"},
      {R"({"appSetting":{"address":18446744073709551615}})", false, 1, 1000, "from 0 to 255"},
      {R"({"appSetting":{"address":-1}})", false, 1, 1000, "not -1"},
      {R"({"appSetting":{"address":5.5}})", false, 1, 1000, "not 5.5"},
      {R"({"appSetting":{"address":true}})", false, 1, 1000, "not true"},
      {R"({"appSetting":{"address":[5]}})", false, 1, 1000, "not a list"},
      {R"({"appSetting":{"address":{"v":5}}})", false, 1, 1000, "not an object"},
      {R"({"appSetting":{"address":null}})", true, 1, 1000, ""},
      {R"({"appSetting":{"timeout_ms":"0"}})", false, 1, 1000,
       "\"timeout_ms\" must be a whole number of milliseconds from 1 to 60000, not \"0\""},
      {R"({"appSetting":{"timeout_ms":"86400000"}})", false, 1, 1000,
       "from 1 to 60000, not \"86400000\""},
      {R"({"appSetting":{"timeout_ms":"60001"}})", false, 1, 1000, "from 1 to 60000"},
      {R"({"appSetting":{"timeout_ms":"1s"}})", false, 1, 1000, "not \"1s\""},
      {R"({"appSetting":{"timeout_ms":-5e30}})", false, 1, 1000, "from 1 to 60000"},
      {R"({"appSetting":{"timeout_ms":86400000}})", false, 1, 1000, "not 86400000"},
      // One refused setting keeps the other from being taken.
      {R"({"appSetting":{"address":"9","timeout_ms":"days"}})", false, 1, 1000, "\"timeout_ms\""},
      {R"({"appSetting":{"address":"x","timeout_ms":"500"}})", false, 1, 1000, "\"address\""},
  };
  for (const auto& c : cases) {
    // A new object for each row, as a setting accepted in one row would otherwise stay in force
    // for the next and hide the defaults.
    ProbeProtocol p;
    EXPECT_EQ(p.InitSetting(norvtest::json(c.config)), c.ok) << c.config;
    EXPECT_EQ(p.address, c.address) << c.config;
    EXPECT_EQ(p.AnswerIdleTimeoutMs(), c.idle_ms) << c.config;
    if (c.ok) {
      EXPECT_EQ(p.SettingsError(), "") << c.config;
      EXPECT_EQ(p.SettingsErrorKey(), "") << c.config;
    } else {
      EXPECT_NE(p.SettingsError().find(c.says), std::string::npos)
          << c.config << " says: " << p.SettingsError();
      // The key the host points at is the one the reason is about.
      EXPECT_EQ(p.SettingsError().rfind("\"" + p.SettingsErrorKey() + "\" must", 0), 0u)
          << c.config << " key " << p.SettingsErrorKey() << ", says: " << p.SettingsError();
    }
    // Room for the longest frame at 9600 baud (about 4.3 s) on top.
    EXPECT_GE(p.AnswerTotalTimeoutMs(), p.AnswerIdleTimeoutMs() + 4200) << c.config;
  }
}

// A refusal quotes the value it refuses, so a 500-character value has to be shortened and line
// breaks kept out, or the message would no longer fit on one line.
TEST_F(TransportTest, RefusalTextIsOneShortLine) {
  const std::string long_text(500, 'z');
  for (const std::string& value : {long_text, std::string("1\n2"), std::string("\x01\x7f")}) {
    Json::Value config(Json::objectValue);
    config["appSetting"]["address"] = value;
    ProbeProtocol p;
    EXPECT_FALSE(p.InitSetting(config));
    const std::string& why = p.SettingsError();
    EXPECT_LT(why.size(), 120u) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(why.find('\r'), std::string::npos) << why;
  }
}

TEST_F(TransportTest, RefusalLeavesEarlierSettings) {
  ProbeProtocol p;
  ASSERT_TRUE(p.InitSetting(norvtest::json(R"({"appSetting":{"address":"5","timeout_ms":"300"}})")));
  // The address 6 is good by itself but comes with a bad time-out, so neither may be taken and the
  // earlier 5 and 300 stay.
  EXPECT_FALSE(p.InitSetting(norvtest::json(R"({"appSetting":{"address":"6","timeout_ms":"-3"}})")));
  EXPECT_EQ(p.address, 5);
  EXPECT_EQ(p.AnswerIdleTimeoutMs(), 300);
  // An empty configuration is a good one, so it has to wipe the error text left by the refusal
  // before it.
  EXPECT_TRUE(p.InitSetting(norvtest::json(R"({})")));
  EXPECT_EQ(p.SettingsError(), "") << "a later good configuration clears the refusal";
}

// The speed the host sets after the settings were read (as smd-host --baud
// may) still decides how long a whole answer may take.
TEST_F(TransportTest, WholeAnswerBoundFollowsTheSpeedAtSendTime) {
  // The longest frame at each speed, in milliseconds (10 bits a character).
  const auto line_ms = [](int baud) {
    // The integer division drops a fraction of a millisecond, which is why the upper check below
    // allows one more.
    return static_cast<int>(yd1363::kMaxFrameChars * 10 * 1000 / static_cast<unsigned>(baud));
  };
  for (const char* config : {R"({})", R"({"appSetting":{"timeout_ms":"200"}})"}) {
    for (const int baud : {1200, 2400, 9600, 115200}) {
      ProbeProtocol p;
      ASSERT_TRUE(p.InitSetting(norvtest::json(config))) << config;
      // Set after InitSetting on purpose: a bound worked out while the settings were read would
      // still be that of the default speed and miss the range below.
      p.baud_rate = baud;
      const int idle = p.AnswerIdleTimeoutMs();
      EXPECT_GE(p.AnswerTotalTimeoutMs(), idle + line_ms(baud)) << config << " at " << baud;
      EXPECT_LE(p.AnswerTotalTimeoutMs(), idle + line_ms(baud) + 1) << config << " at " << baud;
    }
  }
  // A command keeps the bound it was sent with.
  dev.baud_rate = 1200;
  ASSERT_GT(dev.write_pmbus_cmd(0x41, 0x41), 0);
  // The bound is fixed when the command goes out. Raising the speed afterwards lowers
  // AnswerTotalTimeoutMs for later commands but must leave this one alone, since its answer may
  // already be under way.
  const int sent_with = dev.CommandTotalTimeoutMs();
  EXPECT_GE(sent_with, dev.AnswerIdleTimeoutMs() + line_ms(1200));
  dev.baud_rate = 115200;
  EXPECT_EQ(dev.CommandTotalTimeoutMs(), sent_with);
  EXPECT_LT(dev.AnswerTotalTimeoutMs(), sent_with);
}

TEST_F(TransportTest, FastLineEndsATricklingAnswerSooner) {
  // At 230400 baud the longest frame takes under 200 ms, so a unit that
  // keeps sending bytes that never make a frame is cut off well before the
  // bound at 9600 baud (over 5 s), without ever falling idle.
  ASSERT_TRUE(dev.InitSetting(norvtest::json(R"({"appSetting":{"timeout_ms":"1000"}})")));
  dev.baud_rate = 230400;
  ASSERT_GT(dev.write_pmbus_cmd(0x41, 0x41), 0);
  line_text();
  const auto start = std::chrono::steady_clock::now();
  to_device({'~'});
  // Four seconds lie between the bound expected here, about 1.2 s, and the one for 9600 baud, so a
  // transport that ignored the speed would still be busy at the end.
  while (dev.Busy() && std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
    // One more character every 50 ms keeps the 1000 ms idle time-out from running out, so the
    // total is the one limit left to end the command.
    to_device({'2'});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (dev.Busy() && std::chrono::steady_clock::now() < until) solo.pump(10);
  }
  EXPECT_FALSE(dev.Busy()) << "still waiting after 4 s";
  ASSERT_EQ(dev.errors.size(), 1u);
  EXPECT_EQ(dev.errors[0], "timeout");
  EXPECT_LT(dev.CommandTotalTimeoutMs(), 1500);
  // The detail must give the bound in force for this command, which tells a total time-out from
  // one caused by silence.
  EXPECT_NE(dev.last_error_detail.find(std::to_string(dev.CommandTotalTimeoutMs()) + " ms total"),
            std::string::npos)
      << dev.last_error_detail;
}

TEST_F(TransportTest, FortyModuleAnswerAtASlowSpeedSetLaterIsNotCutOff) {
  // No "appSetting" at all, then the speed drops to 1200 baud: a 40-module
  // rectifier answer (846 INFO bytes, 1710 characters) that takes about
  // 7.5 s to arrive, never pausing as long as the idle time-out, is taken.
  ASSERT_TRUE(dev.InitSetting(norvtest::json(R"({})")));
  dev.baud_rate = 1200;
  ASSERT_GT(dev.write_pmbus_cmd(0x41, 0x41), 0);
  line_text();
  const auto frame = answer_frame(std::vector<unsigned char>(846, 0x44), 0, 1, 0x41);
  const std::size_t pieces = 25;
  // 1710 / 25 + 1 is 69 characters, so 25 pieces of 300 ms each: longer than the bound of about
  // 5.3 s at 9600 baud, well inside that of about 35 s at 1200.
  const std::size_t step = frame.size() / pieces + 1;
  for (std::size_t i = 0; i < frame.size(); i += step) {
    std::vector<unsigned char> piece(frame.begin() + i,
                                     frame.begin() + std::min(frame.size(), i + step));
    to_device(piece);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) solo.pump(20);
  }
  pump_until_idle(2000);
  EXPECT_TRUE(dev.errors.empty()) << (dev.errors.empty() ? "" : dev.last_error_detail);
  ASSERT_EQ(dev.payloads.size(), 1u);
  EXPECT_EQ(dev.payloads[0].size(), 6u + 846u);
}

// A transport that was never put on a line refuses to open, is not ready and sends nothing. The
// refused command must not count as in flight, or the device would wait for an answer that cannot
// come.
TEST_F(TransportTest, OffALineNothingIsSent) {
  ProbeProtocol p;
  EXPECT_FALSE(p.OpenPort());
  EXPECT_FALSE(p.RefreshStatus());
  EXPECT_LT(p.write_pmbus_cmd(0x40, 0x41), 0);
  EXPECT_FALSE(p.IsProcessing());
  EXPECT_EQ(p.PortError(), "not on a line");
}

}  // namespace
