/*
 * Describes the 1712-byte record as a flat table of fields and renders a record image from that
 * table as text or JSON. build() lists the fields once in offset order, reserved bytes included,
 * and record_fields() shares that table. Both renderers walk it and read the image byte-wise at
 * each field's offset, so the image needs no alignment. No length is passed: the image must hold
 * the whole record.
 */
#include "record/record_fields.h"

#include <cstdio>

#include "record/norv_538_data.h"
#include "common/json_out.h"

namespace norv {


namespace {

using K = FieldKind;

// Appends one field; index is -1 unless the group is an array of entries. A count other than 1
// makes the field an array by itself, so the array argument matters for a field whose capacity is
// 1 but which must still render as a list, such as p41_43.
void add(std::vector<RecordField>& v, const std::string& group, int index,
         const std::string& name, std::size_t offset, K kind, int count = 1, bool array = false) {
  RecordField f;
  f.group = group;
  f.index = index;
  f.name = name;
  f.offset = offset;
  f.kind = kind;
  f.count = count;
  f.array = array || count != 1;
  v.push_back(f);
}

// Lists one DC sub-record starting at byte base. dcDist and dcDist2 share this layout, so n lies
// at 1393 + 22 = 1415 in the first and at 1558 + 22 = 1580 in the second.
void add_dc(std::vector<RecordField>& v, const std::string& group, std::size_t base) {
  using D = norv_dc_t;
  add(v, group, -1, "dc_v", base + offsetof(D, dc_v), K::F32);
  add(v, group, -1, "dc_i", base + offsetof(D, dc_i), K::F32);
  add(v, group, -1, "m_count", base + offsetof(D, m_count), K::Count);
  add(v, group, -1, "m", base + offsetof(D, m), K::F32, D::M_SIZE());
  add(v, group, -1, "n_count", base + offsetof(D, n_count), K::Count);
  add(v, group, -1, "n", base + offsetof(D, n), K::F32, D::N_SIZE());
  add(v, group, -1, "p_count", base + offsetof(D, p_count), K::Count);
  add(v, group, -1, "p", base + offsetof(D, p), K::F32, D::P_SIZE());
  add(v, group, -1, "alarm", base + offsetof(D, alarm), K::Byte);
  add(v, group, -1, "alert_m_count", base + offsetof(D, alert_m_count), K::Count);
  add(v, group, -1, "alert_m", base + offsetof(D, alert_m), K::Byte, D::ALERT_M_SIZE());
  add(v, group, -1, "alert_p_count", base + offsetof(D, alert_p_count), K::Count);
  add(v, group, -1, "alert_p", base + offsetof(D, alert_p), K::Byte, D::ALERT_P_SIZE());
}

// The order matters: fields follow their offsets and those of one group entry stay together.
// render_json() opens and closes its objects on a change of group or index, so a group split in
// two would appear as two members of the same name.
std::vector<RecordField> build() {
  using R = norv_538_Data_t;
  using A = norv_ac_t;
  using C = norv_ac_channel_t;
  using M = norv_rc_channel_t;
  std::vector<RecordField> v;
  add(v, "", -1, "data_id", offsetof(R, data_id), K::U32);
  // For a reserved field the count is its length in bytes.
  add(v, "", -1, "reserved0", offsetof(R, reserved0), K::Reserved, sizeof(R::reserved0));
  const std::size_t ac = offsetof(R, acDist);
  add(v, "acDist", -1, "tail", ac + offsetof(A, tail), K::F32, 3);
  add(v, "acDist", -1, "channel_count", ac + offsetof(A, channel_count), K::Count);
  add(v, "acDist", -1, "airlock_count", ac + offsetof(A, airlock_count), K::Count);
  add(v, "acDist", -1, "airlock", ac + offsetof(A, airlock), K::Byte, A::AIRLOCK_MAX());
  add(v, "acDist", -1, "p40_43_count", ac + offsetof(A, p40_43_count), K::Count);
  add(v, "acDist", -1, "p40_43", ac + offsetof(A, p40_43), K::Byte, A::P40_43_SIZE());
  add(v, "acDist", -1, "tail_alarm", ac + offsetof(A, tail_alarm), K::Byte, 3);
  add(v, "", -1, "reserved1", offsetof(R, reserved1), K::Reserved, sizeof(R::reserved1));
  for (int i = 0; i < R::kAcChannels; ++i) {
    // Entries are packed back to back: channel 1 starts at 44 + 30 = 74, which puts its f at 74 +
    // 12 = 86.
    const std::size_t b = offsetof(R, acChannel) + sizeof(C) * static_cast<std::size_t>(i);
    add(v, "acChannel", i, "a", b + offsetof(C, a), K::F32);
    add(v, "acChannel", i, "b", b + offsetof(C, b), K::F32);
    add(v, "acChannel", i, "c", b + offsetof(C, c), K::F32);
    add(v, "acChannel", i, "f", b + offsetof(C, f), K::F32);
    add(v, "acChannel", i, "p40_41_count", b + offsetof(C, p40_41_count), K::Count);
    // The capacity is 0, so the field takes no bytes and shares its offset with alarm: 44 + 16 + 1
    // = 61 for channel 0. It stays in the table, where it renders as "(none)" or "[]".
    add(v, "acChannel", i, "p40_41", b + offsetof(C, p40_41_count) + 1, K::F32, C::P40_41_SIZE(),
        true);
    add(v, "acChannel", i, "alarm", b + offsetof(C, alarm), K::Byte, 4);
    add(v, "acChannel", i, "p40_44_count", b + offsetof(C, p40_44_count), K::Count);
    add(v, "acChannel", i, "p40_44", b + offsetof(C, p40_44), K::Byte, C::p40_44_SIZE());
  }
  add(v, "", -1, "rc_common", offsetof(R, rc_common), K::F32);
  add(v, "", -1, "rc_channel_count", offsetof(R, rc_channel_count), K::Count);
  for (int j = 0; j < R::kRcChannels; ++j) {
    // The last module, 39, starts at 109 + 32 * 39 = 1357 and ends at 1389, where reserved2
    // begins.
    const std::size_t b = offsetof(R, rcChannel) + sizeof(M) * static_cast<std::size_t>(j);
    add(v, "rcChannel", j, "value", b + offsetof(M, value), K::F32);
    add(v, "rcChannel", j, "p41_41_count", b + offsetof(M, p41_41_count), K::Count);
    add(v, "rcChannel", j, "p41_41", b + offsetof(M, p41_41), K::F32, M::P41_41_SIZE());
    add(v, "rcChannel", j, "status", b + offsetof(M, status), K::Byte, 3);
    add(v, "rcChannel", j, "p41_43_count", b + offsetof(M, p41_43_count), K::Count);
    // Capacity 1 would render as a bare number; the flag keeps it a JSON array like the other
    // user-defined lists.
    add(v, "rcChannel", j, "p41_43", b + offsetof(M, p41_43), K::Byte, M::P41_43_SIZE(), true);
    add(v, "rcChannel", j, "alarm", b + offsetof(M, alarm), K::Byte);
    add(v, "rcChannel", j, "p41_44_count", b + offsetof(M, p41_44_count), K::Count);
    add(v, "rcChannel", j, "p41_44", b + offsetof(M, p41_44), K::Byte, M::P41_44_SIZE());
  }
  add(v, "", -1, "reserved2", offsetof(R, reserved2), K::Reserved, sizeof(R::reserved2));
  add_dc(v, "dcDist", offsetof(R, dcDist));
  add(v, "", -1, "reserved3", offsetof(R, reserved3), K::Reserved, sizeof(R::reserved3));
  add(v, "", -1, "round_time", offsetof(R, round_time), K::Time);
  add(v, "", -1, "reserved4", offsetof(R, reserved4), K::Reserved, sizeof(R::reserved4));
  add_dc(v, "dcDist2", offsetof(R, dcDist2));
  add(v, "", -1, "reserved5", offsetof(R, reserved5), K::Reserved, sizeof(R::reserved5));
  return v;
}

// Bytes per element, used to step through a field. A time is one element of 7 bytes; the kinds
// under default take one byte each.
std::size_t element_size(FieldKind k) {
  switch (k) {
    case K::U32:
    case K::F32: return 4;
    case K::Time: return 7;
    default: return 1;
  }
}

bool all_zero(const unsigned char* img, std::size_t from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (img[from + i] != 0) return false;
  return true;
}

std::string byte_hex(unsigned char b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace

// Gives "rc_common" for a top-level field, "dcDist.dc_v" in a plain group and "acChannel[1].f" in
// an array group.
std::string RecordField::path() const {
  std::string p;
  if (!group.empty()) {
    p = group;
    if (index >= 0) p += "[" + std::to_string(index) + "]";
    p += ".";
  }
  return p + name;
}

std::size_t RecordField::size() const {
  if (kind == K::Reserved) return static_cast<std::size_t>(count);
  return element_size(kind) * static_cast<std::size_t>(count);
}

// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
const std::vector<RecordField>& record_fields() {
  static const std::vector<RecordField> fields = build();
  return fields;
}

float record_f32(const unsigned char* img, std::size_t offset) {
  norv::le_f32 f;
  f.set_bytes(img + offset);
  return f.get();
}

unsigned int record_u32(const unsigned char* img, std::size_t offset) {
  // Each byte is widened to unsigned before the shift, since a byte of 128 or more shifted by 24
  // would not fit a signed int.
  return static_cast<unsigned int>(img[offset]) | (static_cast<unsigned int>(img[offset + 1]) << 8) |
         (static_cast<unsigned int>(img[offset + 2]) << 16) |
         (static_cast<unsigned int>(img[offset + 3]) << 24);
}

std::string record_time_text(const unsigned char* img, std::size_t offset) {
  // Seven zero bytes mean no time was stored; callers turn the empty text into "unset" or null.
  if (all_zero(img, offset, 7)) return "";
  // The year is two bytes, low byte first: e8 07 gives 0x07e8 = 2024. The values are printed as
  // stored, without a range check.
  const unsigned int year = img[offset] | (static_cast<unsigned int>(img[offset + 1]) << 8);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", year, img[offset + 2],
                img[offset + 3], img[offset + 4], img[offset + 5], img[offset + 6]);
  return buf;
}

namespace {

std::string float_cell(const unsigned char* img, std::size_t off) {
  std::string t = float_text(record_f32(img, off));
  const unsigned char b0 = img[off];
  // Four equal non-zero bytes are flagged as a marker, with the number still shown before the
  // note. Zero is left out because four zero bytes are an ordinary 0.0.
  if (b0 != 0 && img[off + 1] == b0 && img[off + 2] == b0 && img[off + 3] == b0)
    t += " (invalid marker)";
  return t;
}

}  // namespace

// Lists are printed to their full capacity from the table, not to the count stored in the image,
// so a received count larger than the capacity cannot push the reads past the field.
std::string field_text(const unsigned char* img, const RecordField& f) {
  std::string out;
  const auto sep = [&out]() {
    if (!out.empty()) out += ' ';
  };
  switch (f.kind) {
    case K::Time: {
      const std::string t = record_time_text(img, f.offset);
      return t.empty() ? "unset" : t;
    }
    case K::U32: return std::to_string(record_u32(img, f.offset));
    case K::Reserved:
      for (int i = 0; i < f.count; ++i) {
        sep();
        out += byte_hex(img[f.offset + static_cast<std::size_t>(i)]);
      }
      return out;
    default: break;
  }
  if (f.count == 0) return "(none)";
  for (int i = 0; i < f.count; ++i) {
    const std::size_t off = f.offset + element_size(f.kind) * static_cast<std::size_t>(i);
    if (f.kind == K::F32) {
      if (!out.empty()) out += ", ";
      out += float_cell(img, off);
    } else if (f.kind == K::Byte) {
      sep();
      out += byte_hex(img[off]);
    } else {
      sep();
      out += std::to_string(img[off]);
    }
  }
  return out;
}

std::string render_table(const unsigned char* img, const RenderOptions& opt) {
  using R = norv_538_Data_t;
  // The module count as stored in the image. It is only compared with entry indexes, so a value
  // above 40 simply hides no entry.
  const unsigned modules = img[offsetof(R, rc_channel_count)];
  const bool dc2_used = !all_zero(img, offsetof(R, dcDist2), sizeof(norv_dc_t));
  std::string out;
  char head[64];
  std::snprintf(head, sizeof head, "%6s %4s  %-28s %s\n", "offset", "size", "field", "value");
  out += head;
  int hidden_modules = 0;
  for (const RecordField& f : record_fields()) {
    if (!opt.all) {
      if (f.kind == K::Reserved) continue;
      if (f.group == "rcChannel" && static_cast<unsigned>(f.index) >= modules) {
        // Each module entry has exactly one "value" field, so this counts entries rather than
        // fields.
        if (f.name == "value") ++hidden_modules;
        continue;
      }
      if (f.group == "dcDist2" && !dc2_used) continue;
    }
    char pre[48];
    std::snprintf(pre, sizeof pre, "%6zu %4zu  ", f.offset, f.size());
    std::string name = f.path();
    // Pads short names to the column width; a longer one is kept whole, because resize() would cut
    // it.
    if (name.size() < 28) name.resize(28, ' ');
    out += pre + name + " " + field_text(img, f) + "\n";
  }
  if (!opt.all) {
    // With 12 modules reported, entries 12 to 39 were skipped and the note says so; with 40 or
    // more there is nothing to note.
    if (hidden_modules > 0)
      out += "(module entries " + std::to_string(modules) + " to 39 not shown: " +
             std::to_string(modules) + " modules reported; --all shows them)\n";
    if (!dc2_used) out += "(dcDist2 all zero, not shown; --all shows it)\n";
  }
  return out;
}

namespace {

// A time that was never set becomes null and reserved bytes become one hex string. Other kinds are
// numbers, wrapped in brackets when the field is an array, so capacity 0 gives "[]".
std::string json_value(const unsigned char* img, const RecordField& f) {
  switch (f.kind) {
    case K::Time: {
      const std::string t = record_time_text(img, f.offset);
      return t.empty() ? "null" : json_string(t);
    }
    case K::U32: return std::to_string(record_u32(img, f.offset));
    case K::Reserved: return "\"" + hex_string(img + f.offset, static_cast<std::size_t>(f.count)) + "\"";
    default: break;
  }
  std::string out;
  for (int i = 0; i < f.count; ++i) {
    const std::size_t off = f.offset + element_size(f.kind) * static_cast<std::size_t>(i);
    if (i) out += ",";
    out += f.kind == K::F32 ? json_number(record_f32(img, off)) : std::to_string(img[off]);
  }
  return f.array ? "[" + out + "]" : out;
}

}  // namespace

// Turns the flat table into nested JSON in a single pass by tracking which group is open. Unlike
// the table view it writes every module entry and dcDist2 whatever they hold; opt.all only adds
// the reserved fields.
std::string render_json(const unsigned char* img, const RenderOptions& opt) {
  std::string out = "{";
  std::string open_group;  // group whose object (or array) is open
  int open_index = -1;
  bool first_in_top = true;
  bool first_in_obj = true;
  // Closes the entry's object first and then the array around it, if the group has indexes. Does
  // nothing at top level, so it can be called unconditionally.
  const auto close_group = [&]() {
    if (open_group.empty()) return;
    out += "}";
    if (open_index >= 0) out += "]";
    open_group.clear();
    open_index = -1;
  };
  for (const RecordField& f : record_fields()) {
    if (f.kind == K::Reserved && !opt.all) continue;
    if (f.group != open_group || f.index != open_index) {
      // Same group with a new index, as from acChannel[0] to acChannel[1]: the array stays open
      // and only the object changes.
      if (!f.group.empty() && f.group == open_group && f.index >= 0) {
        out += "},{";  // next element of the same array
        open_index = f.index;
        first_in_obj = true;
      } else {
        close_group();
        if (!f.group.empty()) {
          if (!first_in_top) out += ",";
          // The group itself is a member of the top-level object, so a top-level field after it
          // needs a comma.
          first_in_top = false;
          out += json_string(f.group) + ":" + (f.index >= 0 ? "[{" : "{");
          open_group = f.group;
          open_index = f.index;
          first_in_obj = true;
        }
      }
    }
    // Commas are tracked separately for the top level and the open object, since the first field
    // of a new object takes none.
    if (open_group.empty()) {
      if (!first_in_top) out += ",";
      first_in_top = false;
    } else {
      if (!first_in_obj) out += ",";
      first_in_obj = false;
    }
    out += json_string(f.name) + ":" + json_value(img, f);
  }
  // Closes a group still open at the end; without opt.all that is dcDist2, as reserved5 behind it
  // is skipped.
  close_group();
  out += "}";
  return out;
}

}  // namespace norv
