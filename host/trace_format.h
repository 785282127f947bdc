#pragma once
// The line trace file: what crossed a serial line, both ways, with time
// stamps and the line's settings. Append-only, little-endian, packed.
//
//   file    = header record*
//   header  = "NVTR" (4 bytes), format version (u16), 0 (u16),
//             wall-clock time the trace started, microseconds since
//             1970 (u64)                                         16 bytes
//   record  = payload length L (u16), kind (u8), time stamp (u64,
//             microseconds of a monotonic clock since the trace started),
//             payload (L bytes), CRC-32 of everything before it in the
//             record (u32)                                  15 + L bytes
//
// A record that is cut short (the recorder was killed while writing it) or
// whose CRC does not match ends the readable part of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/smd_api.h"
#include "host/smd_types.h"

namespace trace {

constexpr unsigned char kMagic[4] = {'N', 'V', 'T', 'R'};
constexpr uint16_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kRecordOverhead = 2 + 1 + 8 + 4;
// Line bytes are split into records of at most this many bytes; the parts
// of one read or write carry the same time stamp.
constexpr std::size_t kMaxDataPayload = 1024;

enum class Kind : uint8_t {
  Settings = 1,  // the line's settings, see LineSettings
  ToUnit = 2,    // bytes the host wrote
  FromUnit = 3,  // bytes the host read
  Opened = 4,    // the line was opened (no payload)
  Closed = 5,    // the line was closed or failed (no payload)
};

// Settings payload: speed (u32), parity (u8, EnumParity), address (u8),
// protocol version (u8): 7 bytes.
struct LineSettings {
  uint32_t baud = 0;
  uint8_t parity = PARITY_NONE;
  uint8_t address = 0;
  uint8_t protocol_ver = 0;
};
constexpr std::size_t kSettingsSize = 7;

struct Record {
  Kind kind = Kind::Opened;
  uint64_t time_us = 0;
  std::vector<unsigned char> data;  // line bytes, or the settings payload
};

SMD_API const char* kind_name(Kind k);

// The 16-byte header.
SMD_API void encode_header(uint64_t start_unix_us, unsigned char out[kHeaderSize]);
// Appends one record to out. payload_len must not exceed 65535.
SMD_API void encode_record(Kind kind, uint64_t time_us, const unsigned char* payload,
                           std::size_t payload_len, std::vector<unsigned char>& out);
SMD_API std::vector<unsigned char> encode_settings(const LineSettings& s);
// False when the payload is not a settings payload.
SMD_API bool decode_settings(const std::vector<unsigned char>& payload, LineSettings& out);

SMD_API uint32_t crc32(const unsigned char* data, std::size_t n);

}  // namespace trace
