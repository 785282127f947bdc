/*
 * Turns a field path such as "dcDist.m[2]" into a pick of a record field, and a pick plus a record
 * image into JSON. find_field fills a FieldPick with a pointer into the norv::record_fields()
 * table, so that table must stay in place while the pick is used. field_value_json then reads the
 * image at the field's offset, where element -1 stands for the whole field. Reserved fields are
 * left out of the lookup, the suggestions and the list of fields_json.
 */
#include "north/http/history_fields.h"

#include <cstdlib>
#include <limits>

#include "common/edit_distance.h"
#include "common/json_out.h"
#include "common/log_text.h"

namespace north::http {

namespace {

using norv::FieldKind;

// Bytes from one element of a field to the next; field_value_json steps through arrays by it, so
// it must agree with the record's layout.
std::size_t element_size(norv::FieldKind k) {
  switch (k) {
    case norv::FieldKind::U32:
    case norv::FieldKind::F32: return 4;
    case norv::FieldKind::Time: return 7;
    default: return 1;
  }
}

const char* kind_name(norv::FieldKind k) {
  switch (k) {
    case norv::FieldKind::Count: return "count";
    case norv::FieldKind::Byte: return "byte";
    case norv::FieldKind::U32: return "u32";
    case norv::FieldKind::F32: return "f32";
    case norv::FieldKind::Time: return "time";
    case norv::FieldKind::Reserved: return "reserved";
  }
  return "reserved";
}

// Reads one element at byte offset at, without a bounds check: the caller has made sure the field
// lies within the image. A time without a text becomes null, and the remaining kinds are given as
// the plain number of their byte.
std::string element_json(const unsigned char* img, const norv::RecordField& f, std::size_t at) {
  switch (f.kind) {
    case norv::FieldKind::F32: return norv::json_number(norv::record_f32(img, at));
    case norv::FieldKind::U32: return std::to_string(norv::record_u32(img, at));
    case norv::FieldKind::Time: {
      const std::string t = norv::record_time_text(img, at);
      return t.empty() ? std::string("null") : norv::json_string(t);
    }
    default: return std::to_string(img[at]);
  }
}

}  // namespace

bool find_field(const std::string& path, FieldPick& out, std::string& err) {
  // No field path is this long; a long text gets no suggestion either (the
  // edit distances would cost time in proportion to its length).
  constexpr std::size_t kLongest = 64;
  if (path.size() > kLongest) {
    err = "unknown field \"" + norv::log_line_text(path.substr(0, kLongest)) +
          "...\" (longer than any field); GET /api/fields lists them";
    return false;
  }
  std::string base = path;
  int element = -1;
  // A trailing [N] picks one element of an array field ("dcDist.m[2]");
  // "acChannel[0].a" is a whole field.
  if (!path.empty() && path.back() == ']') {
    const auto open = path.rfind('[');
    const std::string digits =
        open == std::string::npos ? std::string() : path.substr(open + 1, path.size() - open - 2);
    // Four digits at most keep atoi within range. "[9999]" is still read as an element and checked
    // against the count, while "[12345]" stays part of the name and ends as an unknown field.
    bool ok = !digits.empty() && digits.size() <= 4;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      // Whole fields are tried first: "acChannel[1]" alone is not one.
      for (const norv::RecordField& f : norv::record_fields())
        if (f.kind != norv::FieldKind::Reserved && f.path() == path) {
          out = {path, &f, -1};
          return true;
        }
      base = path.substr(0, open);
      element = std::atoi(digits.c_str());
    }
  }
  std::string best;
  std::size_t best_d = std::numeric_limits<std::size_t>::max();
  // An exact match of base returns from within the loop; until then the nearest path is gathered
  // in case there is none.
  for (const norv::RecordField& f : norv::record_fields()) {
    if (f.kind == norv::FieldKind::Reserved) continue;
    const std::string p = f.path();
    if (p == base) {
      if (element >= 0 && !f.array) {
        err = "field \"" + base + "\" is not an array; ask for \"" + base + "\"";
        return false;
      }
      // Elements count from 0: with a count of 3, [2] passes and [3] is refused. The -1 of a path
      // without an index passes for any field.
      if (element >= f.count) {
        err = "field \"" + base + "\" has " + std::to_string(f.count) + " elements, no [" +
              std::to_string(element) + "]";
        return false;
      }
      out = {path, &f, element};
      return true;
    }
    // Only a path within 3 edits is suggested, and the lengths alone tell
    // when that cannot be.
    const std::size_t gap = p.size() > path.size() ? p.size() - path.size() : path.size() - p.size();
    if (gap > 3) continue;
    const std::size_t d = norv::edit_distance(path, p);
    // On equal distances the field that comes first in the table stays.
    if (d < best_d) best_d = d, best = p;
  }
  // "dcDist.v" means "dcDist.dc_v" rather than the closer "dcDist.m".
  const auto dot = base.rfind('.');
  const std::string prefix = dot == std::string::npos ? std::string() : base.substr(0, dot + 1);
  const std::string last = base.substr(prefix.size());
  for (const norv::RecordField& f : norv::record_fields()) {
    const std::string p = f.path();
    // p being longer than base, which is at least as long as last, keeps the unsigned subtraction
    // below from wrapping.
    if (f.kind != norv::FieldKind::Reserved && !last.empty() && p.size() > base.size() &&
        p.compare(0, prefix.size(), prefix) == 0 &&
        p.compare(p.size() - last.size() - 1, last.size() + 1, "_" + last) == 0) {
      best = p;
      // Lets the suggestion through the limit of 3 edits below, however far the full name is from
      // the one asked.
      best_d = 0;
      break;
    }
  }
  // The path as asked, on one line (control bytes shown as escapes).
  err = "unknown field \"" + norv::log_line_text(path) + "\"";
  if (best_d <= 3) err += " (did you mean \"" + best + "\"?)";
  err += "; GET /api/fields lists them";
  return false;
}

std::string field_value_json(const unsigned char* img, std::size_t size, const FieldPick& p) {
  const norv::RecordField& f = *p.field;
  // The whole field must fit in the image, even when only one element is asked for.
  if (size < kNorvRecordSize || f.offset + f.size() > size) return "null";
  const std::size_t es = element_size(f.kind);
  // Element 2 of an F32 field lies 2 * 4 = 8 bytes after the field's offset.
  if (p.element >= 0) return element_json(img, f, f.offset + es * static_cast<std::size_t>(p.element));
  if (!f.array) return element_json(img, f, f.offset);
  std::string o = "[";
  for (int i = 0; i < f.count; ++i)
    o += (i ? "," : "") + element_json(img, f, f.offset + es * static_cast<std::size_t>(i));
  return o + "]";
}

std::string fields_json() {
  std::string o = "{\"fields\":[";
  bool first = true;
  for (const norv::RecordField& f : norv::record_fields()) {
    // Skipped entries are why the comma hangs on a flag and not on the position in the table.
    if (f.kind == norv::FieldKind::Reserved) continue;
    o += (first ? "" : ",") + std::string("{\"path\":") + norv::json_string(f.path()) +
         ",\"kind\":\"" + kind_name(f.kind) + "\"" +
         (f.array ? ",\"count\":" + std::to_string(f.count) : std::string()) + "}";
    first = false;
  }
  return o + "]}";
}

}  // namespace north::http
