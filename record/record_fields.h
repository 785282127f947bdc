#pragma once
// The fields of the record image (kNorvRecordSize bytes) by name and offset, and the two
// ways of printing an image: a table for people and JSON for machines. Both
// smd-host (status) and norv-record read images through this table.
#include <cstddef>
#include <string>
#include <vector>

#include "record/norv_538_data.h"

namespace norv {

enum class FieldKind {
  Count,     // unsigned 8-bit number (printed in decimal)
  Byte,      // unsigned 8-bit status or alarm byte (printed in hex)
  U32,       // unsigned 32-bit, little-endian
  F32,       // IEEE 754 single precision, little-endian
  Time,      // the 7-byte time stamp: year (16-bit LE), month, day, hour, minute, second
  Reserved,  // bytes nothing writes
};

struct RecordField {
  std::string group;   // "" at the top level, else "acDist", "acChannel", "rcChannel", "dcDist", "dcDist2"
  int index = -1;      // element of acChannel / rcChannel, else -1
  std::string name;    // "a", "tail", "status", ...
  std::size_t offset = 0;
  FieldKind kind = FieldKind::Count;
  int count = 1;       // elements: 1 for a scalar; an array otherwise (0: an empty array)
  bool array = false;  // printed as a list even when count is 1

  // "acChannel[1].a", "dcDist.alert_m", "data_id".
  std::string path() const;
  std::size_t size() const;  // bytes
};

// Every field of the record, reserved ranges included, in offset order.
const std::vector<RecordField>& record_fields();

// A float at offset (bytes read one by one, little-endian).
float record_f32(const unsigned char* img, std::size_t offset);
unsigned int record_u32(const unsigned char* img, std::size_t offset);
// The 7-byte time stamp as "YYYY-MM-DD HH:MM:SS"; "" when all bytes are zero.
std::string record_time_text(const unsigned char* img, std::size_t offset);

// The value of one field as text for people: numbers, hex bytes
// ("00 1f 00"), floats in shortest form with "nan"/"inf", a float whose four
// bytes are the unit's invalid marker flagged with " (invalid marker)".
std::string field_text(const unsigned char* img, const RecordField& f);

struct RenderOptions {
  // People's table: every module entry and dcDist2 even when unused, and the
  // reserved ranges. JSON: the reserved ranges (as hex text).
  bool all = false;
};

// The table: one line per field, "offset size field value". Without
// RenderOptions::all, module entries beyond the reported module count, a
// dcDist2 that is all zero and the reserved ranges are left out.
std::string render_table(const unsigned char* img, const RenderOptions& opt);

// The JSON object of an image: top-level fields, objects "acDist", "dcDist",
// "dcDist2", arrays of objects "acChannel" (2) and "rcChannel" (40). Floats
// are numbers, NaN and infinities null; bytes and counts integers; arrays
// as JSON arrays; "round_time" as "YYYY-MM-DD HH:MM:SS" or null when unset.
std::string render_json(const unsigned char* img, const RenderOptions& opt);

}  // namespace norv
