#include "host/yd1363_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace yd1363 {
namespace {

const char kHex[] = "0123456789ABCDEF";

// Every character's value as hex_digit gives it: one look-up a character,
// as a frame has hundreds of them.
struct HexTable {
  signed char v[256];
  constexpr HexTable() : v() {
    for (int c = 0; c < 256; ++c)
      v[c] = static_cast<signed char>(hex_digit(static_cast<unsigned char>(c)));
  }
};
constexpr HexTable kHexValue{};

// Value of one upper-case hex digit, or -1.
inline int hex_value(unsigned char c) { return kHexValue.v[c]; }

void put_hex(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(kHex[(v >> 4) & 0xF]));
  out.push_back(static_cast<unsigned char>(kHex[v & 0xF]));
}

// Byte from two hex digits at p, or -1.
inline int hex_byte(const unsigned char* p) {
  const int hi = hex_value(p[0]);
  const int lo = hex_value(p[1]);
  if (hi < 0 || lo < 0) return -1;
  return (hi << 4) | lo;
}

// The 16-bit word written as four hex digits at p (LENGTH, CHKSUM), or -1
// when one is not a hex digit.
inline int word_at(const unsigned char* p) {
  const int hi = hex_byte(p);
  const int lo = hex_byte(p + 2);
  if (hi < 0 || lo < 0) return -1;
  return (hi << 8) | lo;
}

}  // namespace

int lenid_of(const unsigned char* length) {
  const int lw = word_at(length);
  if (lw < 0) return -1;
  const unsigned lenid = static_cast<unsigned>(lw) & 0x0FFF;
  // An odd LENID has no valid LCHKSUM either: no INFO has an odd length.
  if ((lenid & 1) || length_word(lenid / 2) != lw) return -1;
  return static_cast<int>(lenid);
}

uint16_t length_word(std::size_t info_bytes) {
  const unsigned lenid = static_cast<unsigned>(info_bytes * 2) & 0x0FFF;
  const unsigned sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
  const unsigned lchk = (16 - (sum % 16)) % 16;
  return static_cast<uint16_t>((lchk << 12) | lenid);
}

uint16_t checksum(const unsigned char* ascii, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += ascii[i];
  return static_cast<uint16_t>((65536u - (sum % 65536u)) % 65536u);
}

std::vector<unsigned char> encode_frame(unsigned char ver, unsigned char adr, unsigned char cid1,
                                        unsigned char cid2, const unsigned char* info,
                                        std::size_t info_len) {
  std::vector<unsigned char> out;
  encode_frame(ver, adr, cid1, cid2, info, info_len, out);
  return out;
}

void encode_frame(unsigned char ver, unsigned char adr, unsigned char cid1, unsigned char cid2,
                  const unsigned char* info, std::size_t info_len,
                  std::vector<unsigned char>& out) {
  if (info_len > kMaxInfoBytes) info_len = kMaxInfoBytes;
  out.clear();
  out.reserve(frame_chars(2 * info_len));
  out.push_back(kSOI);
  put_hex(out, ver);
  put_hex(out, adr);
  put_hex(out, cid1);
  put_hex(out, cid2);
  const uint16_t lw = length_word(info_len);
  put_hex(out, lw >> 8);
  put_hex(out, lw & 0xFF);
  for (std::size_t i = 0; i < info_len; ++i) put_hex(out, info[i]);
  const uint16_t chk = checksum(out.data() + 1, out.size() - 1);
  put_hex(out, chk >> 8);
  put_hex(out, chk & 0xFF);
  out.push_back(kEOI);
}

const char* frame_error_name(FrameError e) {
  switch (e) {
    case FrameError::None: return "ok";
    case FrameError::BadHex: return "bad hex digit";
    case FrameError::BadLength: return "bad length";
    case FrameError::BadLchksum: return "bad LCHKSUM";
    case FrameError::BadChksum: return "bad CHKSUM";
    case FrameError::Truncated: return "truncated frame";
    case FrameError::TooLong: return "frame too long";
  }
  return "unknown";
}

ParseResult decode_body(const unsigned char* body, std::size_t n) {
  ParseResult r;
  decode_body(body, n, r);
  return r;
}

void decode_body(const unsigned char* body, std::size_t n, ParseResult& r) {
  r.error = FrameError::None;
  r.header_ok = false;
  r.frame.ver = r.frame.adr = r.frame.cid1 = r.frame.cid2 = 0;
  r.frame.lenid = 0;
  r.frame.info.clear();
  r.detail.clear();
  char buf[96];
  // The body is the frame without SOI and EOI: the header and CHKSUM at least.
  constexpr std::size_t kLength = kLengthAt - 1;  // LENGTH's place in the body
  if (n < kHeaderChars + kChecksumChars) {
    r.error = FrameError::BadLength;
    std::snprintf(buf, sizeof buf, "frame of %zu characters is shorter than its header", n);
    r.detail = buf;
    return;
  }
  // Every character a hex digit (no value of the table has bit 7 set but
  // the -1 of a character that is none); the sum of those before CHKSUM is
  // taken on the way. Only a frame with a bad one is looked at again, for
  // the first.
  unsigned sum = 0;
  unsigned char bad = 0;
  const std::size_t chk_at = n - kChecksumChars;
  for (std::size_t i = 0; i < chk_at; ++i) {
    sum += body[i];
    bad |= static_cast<unsigned char>(kHexValue.v[body[i]]);
  }
  for (std::size_t i = chk_at; i < n; ++i) bad |= static_cast<unsigned char>(kHexValue.v[body[i]]);
  for (std::size_t i = 0; (bad & 0x80) && i < n; ++i) {
    if (hex_value(body[i]) < 0) {
      r.error = FrameError::BadHex;
      std::snprintf(buf, sizeof buf, "character 0x%02X at position %zu is not a hex digit",
                    body[i], i + 1);
      r.detail = buf;
      // The header may still be readable, so a unit can answer it.
      if (i >= kLength) {
        r.header_ok = true;
        r.frame.ver = static_cast<unsigned char>(hex_byte(body));
        r.frame.adr = static_cast<unsigned char>(hex_byte(body + 2));
        r.frame.cid1 = static_cast<unsigned char>(hex_byte(body + 4));
        r.frame.cid2 = static_cast<unsigned char>(hex_byte(body + 6));
      }
      return;
    }
  }
  r.header_ok = true;
  r.frame.ver = static_cast<unsigned char>(hex_byte(body));
  r.frame.adr = static_cast<unsigned char>(hex_byte(body + 2));
  r.frame.cid1 = static_cast<unsigned char>(hex_byte(body + 4));
  r.frame.cid2 = static_cast<unsigned char>(hex_byte(body + 6));
  const unsigned lw = static_cast<unsigned>(word_at(body + kLength));
  const unsigned lenid = lw & 0x0FFF;
  r.frame.lenid = static_cast<uint16_t>(lenid);

  // CHKSUM covers everything before it; check it first, as a unit does.
  const unsigned got_chk = static_cast<unsigned>(word_at(body + chk_at));
  const unsigned want_chk = (65536u - (sum % 65536u)) % 65536u;  // as checksum(body, chk_at)
  if (got_chk != want_chk) {
    r.error = FrameError::BadChksum;
    std::snprintf(buf, sizeof buf, "CHKSUM %04X, expected %04X", got_chk, want_chk);
    r.detail = buf;
    return;
  }
  if (lenid_of(body + kLength) < 0) {
    if (lenid & 1) {
      r.error = FrameError::BadLength;
      std::snprintf(buf, sizeof buf, "LENID %u is odd", lenid);
    } else {
      r.error = FrameError::BadLchksum;
      std::snprintf(buf, sizeof buf, "LENGTH %04X: LCHKSUM %X, expected %X", lw, lw >> 12,
                    static_cast<unsigned>(length_word(lenid / 2) >> 12));
    }
    r.detail = buf;
    return;
  }
  const std::size_t info_chars = n - kHeaderChars - kChecksumChars;
  if (info_chars != lenid) {
    r.error = FrameError::BadLength;
    std::snprintf(buf, sizeof buf, "LENID %u but the frame carries %zu INFO characters", lenid,
                  info_chars);
    r.detail = buf;
    return;
  }
  // Every digit was checked above.
  r.frame.info.resize(lenid / 2);
  unsigned char* out = r.frame.info.data();
  const unsigned char* p = body + kHeaderChars;
  for (std::size_t i = 0; i < lenid / 2; ++i, p += 2)
    out[i] = static_cast<unsigned char>((hex_value(p[0]) << 4) | hex_value(p[1]));
}

FrameParser::FrameParser(Callback cb) : cb_(std::move(cb)) { body_.reserve(256); }

void FrameParser::reset() {
  body_.clear();
  in_frame_ = false;
}

int FrameParser::feed(const unsigned char* data, std::size_t n) {
  int reported = 0;
  discard_rest_ = false;
  // A frame is kept up to kMaxFrameChars characters with its SOI.
  constexpr std::size_t kMaxBody = kMaxFrameChars - 1;
  std::size_t i = 0;
  while (i < n && !discard_rest_) {
    if (!in_frame_) {
      // Noise up to the next SOI.
      const unsigned char* soi = static_cast<const unsigned char*>(
          std::memchr(data + i, kSOI, n - i));
      const std::size_t at = soi ? static_cast<std::size_t>(soi - data) : n;
      noise_ += at - i;
      i = at;
      if (i < n) {
        in_frame_ = true;
        body_.clear();
        ++i;
      }
      continue;
    }
    // The frame's characters up to the next SOI or EOI go into the body
    // in one piece, as far as the longest frame allows.
    const unsigned char* from = data + i;
    const unsigned char* eoi =
        static_cast<const unsigned char*>(std::memchr(from, kEOI, n - i));
    const unsigned char* stop = eoi ? eoi : data + n;
    const unsigned char* soi = static_cast<const unsigned char*>(
        std::memchr(from, kSOI, static_cast<std::size_t>(stop - from)));
    const std::size_t end = static_cast<std::size_t>((soi ? soi : stop) - data);
    const std::size_t room = kMaxBody - std::min(body_.size(), kMaxBody);
    if (end - i > room) {
      body_.insert(body_.end(), data + i, data + i + room);
      // The character that would not fit ends the frame.
      ParseResult r;
      r.error = FrameError::TooLong;
      r.detail = "no EOI within " + std::to_string(kMaxFrameChars) + " characters";
      reset();
      ++reported;
      if (cb_) cb_(r);
      i += room + 1;
      continue;
    }
    body_.insert(body_.end(), data + i, data + end);
    i = end;
    if (i == n) break;
    const unsigned char c = data[i++];
    if (c == kSOI) {
      // A new frame starts before the last one ended.
      ParseResult r;
      r.error = FrameError::Truncated;
      r.detail = "SOI after " + std::to_string(body_.size()) + " characters without EOI";
      body_.clear();
      ++reported;
      if (cb_) cb_(r);
      continue;
    }
    // EOI.
    decode_body(body_.data(), body_.size(), result_);
    reset();
    ++reported;
    if (cb_) cb_(result_);
  }
  return reported;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace yd1363
