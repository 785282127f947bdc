/*
 * Builds the bytes of a trace file in memory and decodes the settings payload. encode_header comes
 * once at the start, then encode_record appends to the caller's buffer; encode_settings supplies
 * the payload of a Settings record.
 */
#include "host/trace_format.h"

#include <boost/crc.hpp>

namespace trace {

namespace {
void put_le(std::vector<unsigned char>& out, uint64_t v, int bytes) {
  // Low byte first: 0x1234 in 2 bytes gives 0x34, 0x12. Higher bits are dropped, hence the limit
  // on payload_len.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
}  // namespace

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Settings: return "settings";
    case Kind::ToUnit: return "to_unit";
    case Kind::FromUnit: return "from_unit";
    case Kind::Opened: return "opened";
    case Kind::Closed: return "closed";
  }
  // Reached when a byte cast to Kind matches no enumerator.
  return "unknown";
}

uint32_t crc32(const unsigned char* data, std::size_t n) {
  boost::crc_32_type c;
  c.process_bytes(data, n);
  return c.checksum();
}

void encode_header(uint64_t start_unix_us, unsigned char out[kHeaderSize]) {
  std::vector<unsigned char> h(kMagic, kMagic + 4);
  put_le(h, kFormatVersion, 2);
  put_le(h, 0, 2);
  put_le(h, start_unix_us, 8);
  for (std::size_t i = 0; i < kHeaderSize; ++i) out[i] = h[i];
}

void encode_record(Kind kind, uint64_t time_us, const unsigned char* payload,
                   std::size_t payload_len, std::vector<unsigned char>& out) {
  // out may already hold records, so the CRC must start here. A 3-byte payload has 14 bytes under
  // the CRC and makes an 18-byte record.
  const std::size_t start = out.size();
  put_le(out, payload_len, 2);
  out.push_back(static_cast<unsigned char>(kind));
  put_le(out, time_us, 8);
  if (payload_len > 0) out.insert(out.end(), payload, payload + payload_len);
  put_le(out, crc32(out.data() + start, out.size() - start), 4);
}

std::vector<unsigned char> encode_settings(const LineSettings& s) {
  std::vector<unsigned char> p;
  put_le(p, s.baud, 4);
  p.push_back(s.parity);
  p.push_back(s.address);
  p.push_back(s.protocol_ver);
  return p;
}

bool decode_settings(const std::vector<unsigned char>& p, LineSettings& out) {
  if (p.size() != kSettingsSize) return false;
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  out.baud = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  out.parity = p[4];
  out.address = p[5];
  out.protocol_ver = p[6];
  return true;
}

}  // namespace trace
