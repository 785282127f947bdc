#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/smd_api.h"

// YD/T 1363.3 framing, shared by the host transport and the simulated unit.
//
// A frame is SOI (0x7E), then VER, ADR, CID1, CID2 (RTN in an answer),
// LENGTH (16 bits, high byte first) and INFO, every byte written as two
// upper-case ASCII hex digits, then CHKSUM as four hex digits and EOI (0x0D).
// LENGTH: low 12 bits LENID = number of INFO ASCII characters; high 4 bits
// LCHKSUM = -(sum of LENID's three nibbles) mod 16. CHKSUM = -(sum of the
// ASCII characters between SOI and CHKSUM) mod 65536.
namespace yd1363 {

constexpr unsigned char kSOI = 0x7E;
constexpr unsigned char kEOI = 0x0D;
// LENID has 12 bits: at most 4095 ASCII characters, so 2047 INFO bytes.
constexpr std::size_t kMaxInfoBytes = 2047;

// The frame's geometry, the one definition for every reader of frames (the
// parser below, and the line that follows an answer as it comes in):
// SOI, the header (VER, ADR, CID1, CID2 or RTN, LENGTH), INFO (LENID
// characters), CHKSUM, EOI.
constexpr std::size_t kHeaderChars = 12;
// LENGTH's characters, counted from SOI (character 0).
constexpr std::size_t kLengthAt = 9;
constexpr std::size_t kLengthChars = 4;
constexpr std::size_t kChecksumChars = 4;
// The shortest frame (no INFO) and the longest, SOI to EOI.
constexpr std::size_t kMinFrameChars = 1 + kHeaderChars + kChecksumChars + 1;
constexpr std::size_t kMaxFrameChars = kMinFrameChars + 2 * kMaxInfoBytes;
// The characters of a whole frame, SOI to EOI, with this LENID.
constexpr std::size_t frame_chars(std::size_t lenid) { return kMinFrameChars + lenid; }

// The value of a hex digit as a frame writes it ('0' to '9', 'A' to 'F');
// -1 for any other character, lower-case digits too: the parser refuses a
// frame that has one (FrameError::BadHex).
constexpr int hex_digit(unsigned char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
// The LENID that the kLengthChars characters of a LENGTH field at `length`
// give, or -1 when the parser refuses a frame with that field whatever else
// it holds: a character that is not a hex digit (as hex_digit reads them),
// an odd LENID, or an LCHKSUM that does not match LENID.
SMD_API int lenid_of(const unsigned char* length);

// Answer return codes.
enum Rtn : unsigned char {
  RTN_OK = 0x00,
  RTN_BAD_VER = 0x01,
  RTN_BAD_CHKSUM = 0x02,
  RTN_BAD_LCHKSUM = 0x03,
  RTN_BAD_CID2 = 0x04,
  RTN_BAD_FORMAT = 0x05,
  RTN_BAD_DATA = 0x06,
};

// The 16-bit LENGTH word for an INFO of info_bytes bytes.
SMD_API uint16_t length_word(std::size_t info_bytes);
// CHKSUM over the ASCII characters given.
SMD_API uint16_t checksum(const unsigned char* ascii, std::size_t n);

// Encodes one frame. The fourth header byte is CID2 in a command, RTN in an
// answer. info_len must not exceed kMaxInfoBytes.
SMD_API std::vector<unsigned char> encode_frame(unsigned char ver, unsigned char adr,
                                                unsigned char cid1, unsigned char cid2,
                                                const unsigned char* info, std::size_t info_len);
// The same into out (replaced; its storage is kept).
SMD_API void encode_frame(unsigned char ver, unsigned char adr, unsigned char cid1,
                          unsigned char cid2, const unsigned char* info, std::size_t info_len,
                          std::vector<unsigned char>& out);

enum class FrameError {
  None,
  BadHex,          // a character between SOI and EOI that is not an upper-case hex digit
  BadLength,       // frame too short for its header, or LENID odd or unlike the INFO carried
  BadLchksum,      // LCHKSUM does not match LENID
  BadChksum,       // CHKSUM does not match
  Truncated,       // a new SOI arrived before the frame's EOI
  TooLong,         // no EOI within the longest possible frame
};

SMD_API const char* frame_error_name(FrameError e);

// The bytes as upper-case hex digits without separators, as a frame carries
// them ({0x01, 0xAB} -> "01AB"): for logs and reports of frames' data.
SMD_API std::string hex_text(const std::vector<uint8_t>& bytes);

struct Frame {
  unsigned char ver = 0;
  unsigned char adr = 0;
  unsigned char cid1 = 0;
  unsigned char cid2 = 0;  // RTN in an answer
  uint16_t lenid = 0;
  std::vector<unsigned char> info;
};

// Result of one frame found on the line: either a good frame, or an error with
// as much of the header as could be decoded (header_ok tells whether ver, adr,
// cid1 and cid2 are valid), so a unit can still answer with an RTN.
struct ParseResult {
  FrameError error = FrameError::None;
  bool header_ok = false;
  Frame frame;
  std::string detail;
};

// Decodes the characters of one frame between SOI and EOI (both excluded).
SMD_API ParseResult decode_body(const unsigned char* body, std::size_t n);
// The same into r, which is overwritten whole; its INFO keeps its storage,
// so a parser that decodes every answer into one result allocates nothing
// once warm.
SMD_API void decode_body(const unsigned char* body, std::size_t n, ParseResult& r);

// Finds frames in a byte stream that arrives in pieces: bytes before SOI are
// noise and skipped; each complete frame (or frame error) is handed to the
// callback. The parser keeps no more than kMaxFrameChars of a frame.
class SMD_API FrameParser {
 public:
  using Callback = std::function<void(const ParseResult&)>;
  explicit FrameParser(Callback cb);

  // Feeds bytes; returns the number of frames and errors reported.
  int feed(const unsigned char* data, std::size_t n);
  // Drops a partial frame.
  void reset();
  // Drops a partial frame and, when called from the callback, the rest of
  // the bytes of the feed call under way.
  void discard_rest() {
    reset();
    discard_rest_ = true;
  }
  // True while a frame has started (SOI seen) and not ended.
  bool in_frame() const { return in_frame_; }
  // Bytes skipped as noise since construction.
  std::size_t noise_bytes() const { return noise_; }

 private:
  Callback cb_;
  std::vector<unsigned char> body_;
  ParseResult result_;  // each frame is decoded into it in turn
  bool in_frame_ = false;
  bool discard_rest_ = false;
  std::size_t noise_ = 0;
};

}  // namespace yd1363
