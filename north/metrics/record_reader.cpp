/*
 * Reads single values out of a raw record image by group, index and name. field() finds the entry
 * in the record's field table, and byte() and value() check its kind and element count before
 * touching the image. A failed lookup gives 0 or a Reading that is not ok, never an error. The
 * image is neither copied nor measured, so it must be a full record that outlives the reader.
 */
#include "north/metrics/record_reader.h"

#include <cmath>

namespace north {
namespace metrics {

namespace {

// Built once, on the first call, and shared by all readers.
const std::map<std::string, const norv::RecordField*>& by_path() {
  static const std::map<std::string, const norv::RecordField*> m = [] {
    std::map<std::string, const norv::RecordField*> out;
    for (const norv::RecordField& f : norv::record_fields()) out[f.path()] = &f;
    return out;
  }();
  return m;
}

}  // namespace

// Four equal bytes such as FF FF FF FF or 20 20 20 20 count as a mark; four zero bytes do not, as
// they are a genuine 0.0.
bool invalid_marker(const unsigned char* b) {
  return b[0] != 0 && b[1] == b[0] && b[2] == b[0] && b[3] == b[0];
}

RecordReader::RecordReader(const unsigned char* img) : img_(img) {}

const norv::RecordField* RecordReader::field(const std::string& group, int index, const std::string& name) {
  const auto& m = by_path();
  norv::RecordField key;  // its path is made the one way the table's paths are
  key.group = group;
  key.index = index;
  key.name = name;
  const auto it = m.find(key.path());
  return it == m.end() ? nullptr : it->second;
}

unsigned RecordReader::byte(const std::string& group, int index, const std::string& name, int element) const {
  const norv::RecordField* f = field(group, index, name);
  if (!f || element < 0 || element >= f->count ||
      (f->kind != norv::FieldKind::Count && f->kind != norv::FieldKind::Byte))
    return 0;
  return img_[f->offset + static_cast<std::size_t>(element)];
}

Reading RecordReader::value(const std::string& group, int index, const std::string& name, int element,
                            Marked marked) const {
  Reading r;
  const norv::RecordField* f = field(group, index, name);
  if (!f || f->kind != norv::FieldKind::F32 || element < 0 || element >= f->count) return r;
  // Elements are 4 bytes apart, so element 2 starts 8 bytes after the field's offset.
  const std::size_t off = f->offset + 4 * static_cast<std::size_t>(element);
  const unsigned char* b = img_ + off;
  if (invalid_marker(b)) return r;
  // CD CC CC BD is the float -0.1 in little-endian order, matched by its exact bytes.
  if (marked == Marked::MinusTenth && b[0] == 0xCD && b[1] == 0xCC && b[2] == 0xCC && b[3] == 0xBD) return r;
  const float v = norv::record_f32(img_, off);
  if (!std::isfinite(v)) return r;
  r.ok = true;
  r.value = v;
  return r;
}

// Compares bytes, not numbers, and stops at the first one that is not zero. A group name without
// any field in the table gives false.
bool RecordReader::group_zero(const std::string& group) const {
  bool any = false;
  for (const norv::RecordField& f : norv::record_fields()) {
    if (f.group != group) continue;
    any = true;
    for (std::size_t i = 0; i < f.size(); ++i)
      if (img_[f.offset + i] != 0) return false;
  }
  return any;
}

}  // namespace metrics
}  // namespace north
