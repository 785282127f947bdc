// Remote controls: raw rectifier command (300), DC parameter from JSON (310),
// rectifier command by signal ID (320) and the control-result query.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/device_rig.h"

namespace {

using norvtest::Bytes;
using norvtest::DeviceRig;

using ByteVec = std::vector<unsigned char>;

// Neither int32 these tests expect in the output, 1 (01 00 00 00) or -1 (four 0xFF), contains this
// byte, so a write of either value shows as a change.
const unsigned char kFill = 0xAA;
// Differs from the lengths the tests expect after a write, 0 and 4, so a length that was set
// cannot pass for one left alone.
const int kLenUntouched = -77;

// One command as the unit sees it.
struct Command {
  unsigned char cid1, cid2;
  ByteVec data;
};

class Controls : public ::testing::Test {
 protected:
  norv_538& dev() { return rig.dev(); }

  // Calls DeviceIoControl with an output buffer of out_cap bytes (filled with
  // kFill) and the returned length preset to kLenUntouched.
  int control(int code, const void* in, int in_len, int out_cap = 8) {
    // Four guard bytes follow the stated capacity, so an int32 written despite a capacity of 3
    // still lands in owned memory and is noticed. A negative capacity counts as 0 here, because
    // the cast to size_t would make it huge; the call below still receives it unchanged.
    out.assign(static_cast<std::size_t>(out_cap > 0 ? out_cap : 0) + 4, kFill);
    out_len = kLenUntouched;
    return dev().DeviceIoControl(code, in, in_len, out.data(), out_cap, out_len);
  }
  int control(int code, const std::string& in, int out_cap = 8) {
    return control(code, in.data(), static_cast<int>(in.size()), out_cap);
  }
  // The result query through code 0 with room for the value.
  int32_t query() {
    // A buffer of its own keeps out and out_len as the last control() left them. The start value 0
    // is neither -1 nor 1, so a query that writes nothing fails in the caller's comparison.
    unsigned char buf[4] = {0, 0, 0, 0};
    int len = kLenUntouched;
    EXPECT_EQ(dev().DeviceIoControl(0, nullptr, 0, buf, 4, len), 0);
    EXPECT_EQ(len, 4);
    int32_t v;
    std::memcpy(&v, buf, 4);
    return v;
  }
  // The tests rely on a call returning just the commands since the previous call:
  // DcParameterReadsExactlyTheInputLength sees one command, then none, with no reset in between.
  // Keep the result in a local when it is checked more than once.
  std::vector<Command> sent() {
    std::vector<Command> v;
    for (const auto& f : rig.sent()) v.push_back({f.cid1, f.cid2, f.info});
    return v;
  }
  // Exactly one command (cid1, cid2) with these data bytes was sent, or none
  // at all when data is empty.
  void expect_sent_only(int cid1, int cid2, const std::vector<unsigned char>& data) {
    const auto cmds = sent();
    // Empty data stands for "no command", so this helper cannot express a command that is sent
    // with no data bytes.
    if (data.empty()) {
      EXPECT_TRUE(cmds.empty());
      return;
    }
    // A failed ASSERT leaves this helper alone, which protects the cmds[0] accesses below; the
    // calling test carries on with its next statement.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cid1, cid1);
    EXPECT_EQ(cmds[0].cid2, cid2);
    EXPECT_EQ(cmds[0].data, data);
  }
  // Covers the guard bytes too, and needs a control() call first: that call lays down the fill and
  // presets the length.
  bool output_untouched() const {
    for (unsigned char b : out)
      if (b != kFill) return false;
    return out_len == kLenUntouched;
  }
  int32_t out_int() const {
    int32_t v;
    std::memcpy(&v, out.data(), 4);
    return v;
  }

  // gtest builds a new fixture for each test, but the cases looped over inside one test share this
  // device. That is why the loops set control_result and the state fields again before every call.
  DeviceRig rig;
  ByteVec out;
  int out_len = 0;
};

// ---- code 300 --------------------------------------------------------------

struct RawCase {
  int in_len;
  int out_cap;
  // The result follows the input length alone: a call whose capacity is too small for the value
  // still returns 0.
  int result;
  // Kept apart from output because {7, 3} sends the command and yet writes nothing.
  bool sent;
  bool output;
};

// Exactly seven input bytes are accepted; 6, 8, 0 and -7 give -1 and send nothing. The capacity
// decides just whether the int32 is written: 4 and 8 take it, while 3, 0 and -5 leave buffer and
// length alone.
TEST_F(Controls, RawRectifierCommandByLengthAndCapacity) {
  // The eighth byte lets the in_len 8 case point at real memory. The zero in third place would cut
  // the data to two bytes if it were handled as a C string.
  const unsigned char bytes[8] = {0x01, 0x02, 0x00, 0xFF, 0x7E, 0x0D, 0x30, 0x99};
  const std::vector<RawCase> cases = {
      {7, 4, 0, true, true},   {7, 8, 0, true, true},    {7, 3, 0, true, false},
      {7, 0, 0, true, false},  {7, -5, 0, true, false},  {6, 4, -1, false, false},
      {8, 4, -1, false, false}, {0, 4, -1, false, false}, {-7, 4, -1, false, false},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE("in_len " + std::to_string(c.in_len) + " cap " + std::to_string(c.out_cap));
    // Both fields start with values the call has to replace, so the checks below prove that a
    // refused command also records its code and clears the previous result.
    dev().control_result = 1;
    dev().cmd_state = 10;
    EXPECT_EQ(control(300, bytes, c.in_len, c.out_cap), c.result);
    EXPECT_EQ(dev().cmd_state, 300);
    EXPECT_EQ(dev().control_result, -1);
    const auto cmds = sent();
    if (c.sent) {
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].cid1, 0x41);
      EXPECT_EQ(cmds[0].cid2, 0x4E);
      EXPECT_EQ(cmds[0].data, ByteVec(bytes, bytes + 7));
    } else {
      EXPECT_TRUE(cmds.empty());
    }
    if (c.output) {
      // The 1 in the output goes with a command that was sent, while control_result is -1 at the
      // same moment: the unit's answer is still open and has to be fetched by a query.
      EXPECT_EQ(out_int(), 1);
      EXPECT_EQ(out_len, 4);
      for (std::size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], kFill) << i;
    } else {
      EXPECT_TRUE(output_untouched());
    }
  }
}

// A stale success must not survive a refusal. control_result starts at 1, the input is one byte
// short, and the query afterwards has to give -1.
TEST_F(Controls, RefusedRawCommandLeavesTheResultUnanswered) {
  const unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
  dev().control_result = 1;
  EXPECT_EQ(control(300, bytes, 6), -1);
  EXPECT_EQ(query(), -1);
}

TEST_F(Controls, MissingBuffersAreNeverTouched) {
  int len = kLenUntouched;
  // No input: an empty input, so code 300 refuses and nothing is sent.
  EXPECT_EQ(dev().DeviceIoControl(300, nullptr, 7, nullptr, 4, len), -1);
  EXPECT_EQ(dev().DeviceIoControl(310, nullptr, 40, nullptr, 4, len), -1);
  // An empty ID matches no command, and for code 320 that is result 0 with nothing sent, unlike
  // the -1 of the two codes above.
  EXPECT_EQ(dev().DeviceIoControl(320, nullptr, 12, nullptr, 4, len), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(len, kLenUntouched);
  // No output: the raw command is still sent, nothing is written.
  const unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(dev().DeviceIoControl(300, bytes, 7, nullptr, 4, len), 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(len, kLenUntouched);
  // A query without an output has no room for the value.
  EXPECT_EQ(dev().DeviceIoControl(0, nullptr, 0, nullptr, 4, len), 0);
  // The query sets the length to 0 when the value has no room, whereas the controls above left it
  // at the preset.
  EXPECT_EQ(len, 0);
}

// ---- code 310 --------------------------------------------------------------

struct ParamCase {
  const char* what;
  std::string request;
  // A result of 0 does not prove that something was sent: an unknown ID or a missing member gives
  // 0 with empty data, while -1 marks a request that could not be used.
  int result;
  ByteVec data;  // empty: nothing sent
};

TEST_F(Controls, DcParameterFromJsonRequest) {
  // The first data byte follows the ID, 0xDC for 006201 and 0xDB for 006202; the value follows as
  // a little-endian float, so 53.5 (0x42560000) becomes 00 00 56 42. A missing or null member is
  // passed over with 0, but a member of the wrong type gives -1. "1e39" is a valid double and is
  // still refused, since the largest float is about 3.4e38.
  const std::vector<ParamCase> cases = {
      {"53.5 for 006201", R"({"signal_id":"006201","SetValue":"53.5"})", 0,
       {0xDC, 0x00, 0x00, 0x56, 0x42}},
      {"54.2 for 006202", R"({"signal_id":"006202","SetValue":"54.2"})", 0,
       {0xDB, 0xCD, 0xCC, 0x58, 0x42}},
      {"leading blank, trailing letter", R"({"signal_id":"006202","SetValue":" 54.2V"})", 0,
       {0xDB, 0xCD, 0xCC, 0x58, 0x42}},
      {"a real zero is sent", R"({"signal_id":"006201","SetValue":"0"})", 0,
       {0xDC, 0x00, 0x00, 0x00, 0x00}},
      {"leading tab, plus sign, no integer digits", R"({"signal_id":"006201","SetValue":"\t+.5"})",
       0, {0xDC, 0x00, 0x00, 0x00, 0x3F}},
      // A text that does not begin with a number is refused rather than sent
      // as 0 V.
      {"no number", R"({"signal_id":"006201","SetValue":"abc"})", -1, {}},
      {"empty value", R"({"signal_id":"006201","SetValue":""})", -1, {}},
      {"blank value", R"({"signal_id":"006202","SetValue":" "})", -1, {}},
      {"letter before the number", R"({"signal_id":"006201","SetValue":"V53.5"})", -1, {}},
      {"sign alone", R"({"signal_id":"006201","SetValue":"-"})", -1, {}},
      {"point alone", R"({"signal_id":"006202","SetValue":" ."})", -1, {}},
      {"zero byte before the number", R"({"signal_id":"006201","SetValue":"\u000053.5"})", -1,
       {}},
      {"negative, exponent", R"({"SetValue":"-4.75e1","signal_id":"006201"})", 0,
       {0xDC, 0x00, 0x00, 0x3E, 0xC2}},
      {"rounds to the largest float", R"({"signal_id":"006201","SetValue":"3.4028235e38"})", 0,
       {0xDC, 0xFF, 0xFF, 0x7F, 0x7F}},
      {"value as a JSON number", R"({"signal_id":"006201","SetValue":53.5})", 0,
       {0xDC, 0x00, 0x00, 0x56, 0x42}},
      {"value as a JSON integer", R"({"signal_id":"006202","SetValue":54})", 0,
       {0xDB, 0x00, 0x00, 0x58, 0x42}},
      {"comments are allowed", "{ // set\n \"signal_id\":\"006201\",\"SetValue\":\"53.5\"}", 0,
       {0xDC, 0x00, 0x00, 0x56, 0x42}},
      {"ID without leading zeros", R"({"signal_id":"6201","SetValue":"53.5"})", 0, {}},
      {"other ID", R"({"signal_id":"006203","SetValue":"53.5"})", 0, {}},
      {"ID with a blank", R"({"signal_id":"006201 ","SetValue":"53.5"})", 0, {}},
      {"empty ID", R"({"signal_id":"","SetValue":"53.5"})", 0, {}},
      {"no ID", R"({"SetValue":"53.5"})", 0, {}},
      {"null ID", R"({"signal_id":null,"SetValue":"53.5"})", 0, {}},
      {"no value", R"({"signal_id":"006201"})", 0, {}},
      {"null value", R"({"signal_id":"006201","SetValue":null})", 0, {}},
      {"not JSON", "signal_id=006201 SetValue=53.5", -1, {}},
      {"cut short", R"({"signal_id":"006201","SetValue":"53.5")", -1, {}},
      {"empty text", "", -1, {}},
      {"top level array", R"(["006201","53.5"])", -1, {}},
      {"top level string", R"("006201")", -1, {}},
      {"ID as a number", R"({"signal_id":6201,"SetValue":"53.5"})", -1, {}},
      {"ID as an object", R"({"signal_id":{},"SetValue":"53.5"})", -1, {}},
      {"value true", R"({"signal_id":"006201","SetValue":true})", -1, {}},
      {"value as an array", R"({"signal_id":"006201","SetValue":["53.5"]})", -1, {}},
      {"nan", R"({"signal_id":"006201","SetValue":"nan"})", -1, {}},
      {"inf", R"({"signal_id":"006202","SetValue":"inf"})", -1, {}},
      {"-infinity", R"({"signal_id":"006202","SetValue":"-infinity"})", -1, {}},
      {"1e999", R"({"signal_id":"006201","SetValue":"1e999"})", -1, {}},
      {"beyond the float range", R"({"signal_id":"006201","SetValue":"1e39"})", -1, {}},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.what);
    dev().control_result = 1;
    dev().cmd_state = 10;
    EXPECT_EQ(control(310, c.request), c.result);
    EXPECT_EQ(dev().cmd_state, 310);
    EXPECT_EQ(dev().control_result, -1);
    // Code 310 writes neither value nor length, even on success with the default capacity of 8.
    EXPECT_TRUE(output_untouched());
    expect_sent_only(0x42, 0x48, c.data);
  }
}

TEST_F(Controls, DcParameterReadsExactlyTheInputLength) {
  const std::string json = R"({"signal_id":"006201","SetValue":"53.5"})";
  // Bytes after the given length are not part of the request.
  const std::string padded = json + "} garbage";
  EXPECT_EQ(control(310, padded.data(), static_cast<int>(json.size())), 0);
  EXPECT_EQ(sent().size(), 1u);
  // One byte short cuts off the closing brace.
  EXPECT_EQ(control(310, json.data(), static_cast<int>(json.size()) - 1), -1);
  EXPECT_TRUE(sent().empty());
}

// ---- code 320 --------------------------------------------------------------

struct IdCase {
  // A std::string rather than a C string, so that the 13-byte case can carry its terminating zero
  // as part of the ID.
  std::string id;
  ByteVec data;  // empty: nothing sent
};

TEST_F(Controls, RectifierCommandBySignalId) {
  // The whole ID has to match, byte for byte. In the 201 and 200 series the last digit becomes the
  // second data byte, so 419500201002 gives E5 02; the 600, 601 and 602 IDs all carry 2. One
  // character more or less, a leading blank or a counted zero matches nothing.
  const std::vector<IdCase> cases = {
      {"419500201001", {0xE5, 1}},
      {"419500201002", {0xE5, 2}},
      {"419500201003", {0xE5, 3}},
      {"419500200001", {0xE6, 1}},
      {"419500200002", {0xE6, 2}},
      {"419500200003", {0xE6, 3}},
      {"419500600001", {0x1F, 2}},
      {"419500601001", {0x10, 2}},
      {"419500602001", {0x11, 2}},
      {std::string("419500201002\0", 13), {}},  // terminating zero counted
      {"41950020100", {}},
      {"4195002010021", {}},
      {" 419500201002", {}},
      {"419500201004", {}},
      {"", {}},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    dev().control_result = 1;
    dev().cmd_state = 4;
    // Code 320 records itself in host_state, not in cmd_state as 300 and 310 do. The presets 0 and
    // 4 let the checks tell the two fields apart.
    dev().host_state = 0;
    EXPECT_EQ(control(320, c.id), 0);
    EXPECT_EQ(dev().host_state, 320);
    EXPECT_EQ(dev().cmd_state, 4);
    EXPECT_EQ(dev().control_result, -1);
    EXPECT_TRUE(output_untouched());
    expect_sent_only(0x41, 0x45, c.data);
  }
}

TEST_F(Controls, SignalIdIsTheGivenLengthOfTheInput) {
  const std::string text = "419500600001XYZ";
  EXPECT_EQ(control(320, text.data(), 12), 0);
  const auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  // The parentheses around the braced vector are needed: the preprocessor would otherwise split
  // the macro arguments at the comma inside the braces.
  EXPECT_EQ(cmds[0].data, (ByteVec{0x1F, 2}));
}

// ---- the control-result query ----------------------------------------------

TEST_F(Controls, QueryByCapacity) {
  struct Case {
    int code, cap;
    int len;
    bool value;
  };
  // Codes 999, -1 and 301 behave like 0, so a code that is none of the three controls ends up as a
  // query. A capacity below 4, negative ones included, gives length 0 and no value.
  const std::vector<Case> cases = {{0, 4, 4, true},  {0, 8, 4, true},   {999, 4, 4, true},
                                   {-1, 4, 4, true}, {0, 2, 0, false},  {0, 3, 0, false},
                                   {0, 0, 0, false}, {301, -4, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " cap " + std::to_string(c.cap));
    dev().cmd_state = 5;
    // The explicit std::string matters. A bare literal would convert to const void* in preference
    // and choose the other overload, with the capacity taken as the input length.
    EXPECT_EQ(control(c.code, std::string("ignored"), c.cap), 0);
    EXPECT_EQ(out_len, c.len);
    if (c.value) {
      EXPECT_EQ(out_int(), -1);
    }
    // Checking starts behind the value if one was written and at byte 0 otherwise, so partial
    // writes into a short buffer are caught as well.
    for (std::size_t i = c.value ? 4 : 0; i < out.size(); ++i) EXPECT_EQ(out[i], kFill) << i;
    EXPECT_EQ(dev().cmd_state, 5);
    EXPECT_EQ(dev().control_result, -1);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(Controls, ResultBeforeAndAfterAnAcknowledgedControl) {
  EXPECT_EQ(query(), -1);
  const unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(control(300, bytes, 7), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(query(), -1);
  // The unit's answer arrives while the poll state is the control's.
  EXPECT_EQ(rig.answer(0x41, Bytes{}), 1);
  EXPECT_EQ(query(), 1);
  EXPECT_EQ(query(), 1);  // a query does not reset it
  // The next control is unanswered again.
  ASSERT_EQ(control(320, std::string("419500201001")), 0);
  EXPECT_EQ(query(), -1);
  EXPECT_EQ(rig.answer(0x41, Bytes{}), 1);
  EXPECT_EQ(query(), 1);
}

}  // namespace
