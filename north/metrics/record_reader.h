#pragma once
// Reads the quantities the metrics export from a 1712-byte record image,
// through the record's field table (byte by byte, by field name), and says
// which values are good to export: a value the unit marked invalid, or the
// substitute the decoders stored for one, is no reading.
#include <cstddef>
#include <map>
#include <string>

#include "record/record_fields.h"

namespace north {
namespace metrics {

// How a field holds a value the unit marked invalid (four equal bytes that
// are not zero).
enum class Marked {
  AsReceived,  // the marker itself stays in the record
  Zero,        // replaced by 0.0, which cannot be told from a true 0
  MinusTenth,  // replaced by -0.1 (bytes CD CC CC BD)
};

struct Reading {
  bool ok = false;  // false: no good value (marked invalid, NaN or infinite)
  float value = 0;
};

class RecordReader {
 public:
  // img holds kNorvRecordSize bytes.
  explicit RecordReader(const unsigned char* img);

  // A count or status byte: field `name` of group[index] ("" and -1 at the
  // top level, index -1 for acDist, dcDist, dcDist2), element `element`.
  unsigned byte(const std::string& group, int index, const std::string& name, int element = 0) const;
  // A float field's element, with what makes it no reading.
  Reading value(const std::string& group, int index, const std::string& name, int element,
                Marked marked) const;
  // True when every byte of the group (e.g. "dcDist2") is zero.
  bool group_zero(const std::string& group) const;

 private:
  // The field by its path ("acChannel[1].a"); nullptr when there is none.
  static const norv::RecordField* field(const std::string& group, int index, const std::string& name);

  const unsigned char* img_;
};

// Four equal bytes that are not zero.
bool invalid_marker(const unsigned char* four);

}  // namespace metrics
}  // namespace north
