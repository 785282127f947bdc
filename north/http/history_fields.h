#pragma once
// The record fields a client may ask the history for, by path as
// norv-record --json nests them: "dcDist.dc_v", "acChannel[0].a",
// "rcChannel[3].value", and single elements of array fields
// ("dcDist.m[2]").
#include <string>
#include <vector>

#include "record/record_fields.h"

namespace north::http {

struct FieldPick {
  std::string path;    // as asked
  const norv::RecordField* field = nullptr;
  int element = -1;    // one element of an array field, or -1 for the whole field
};

// Finds a path; false with a one-line reason (and a suggestion when a
// known path is close) otherwise. Reserved byte ranges are not fields.
bool find_field(const std::string& path, FieldPick& out, std::string& err);

// The picked value of a record image as JSON: floats as numbers (null for
// NaN and the infinities), counts and bytes as integers, the time stamp as
// text (null when unset), arrays as arrays. null when the image is too
// short.
std::string field_value_json(const unsigned char* img, std::size_t size, const FieldPick& p);

// {"fields":[{"path":..,"kind":"f32"|"count"|"byte"|"u32"|"time","count":N},...]}
std::string fields_json();

}  // namespace north::http
