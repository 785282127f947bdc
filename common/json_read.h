#pragma once
// Reading the JSON texts of a site: bounded, non-blocking file reads and a
// JSON reader whose errors say where in the text they are.
#include <cstddef>
#include <string>

#include <json/json.h>

namespace norv {

// Deepest nesting of arrays and objects a site text may have.
constexpr int kMaxJsonDepth = 64;
// Largest file the site reads (the site file and device configurations).
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Reads a whole regular file of at most kMaxFileBytes. Refuses FIFOs,
// devices and folders without waiting on them. err: "cannot read PATH: why".
bool read_text_file(const std::string& path, std::string& out, std::string& err);

// How strict the JSON reader is.
enum class JsonDialect {
  Strict,        // the site file: no comments, nothing after the value
  Configuration  // a device configuration file, read as smd-host --config reads it:
                 // comments allowed, otherwise strict
};

// Parses text as exactly one JSON value. Duplicate keys, nesting deeper than
// kMaxJsonDepth and trailing text are refused. On failure err is
// "ORIGIN:LINE:COLUMN: invalid JSON: reason" (ORIGIN alone when the reader
// gives no place). The values keep their offsets into text, which
// line_of_offset turns into line numbers.
bool parse_json_text(const std::string& text, const std::string& origin, JsonDialect dialect,
                     Json::Value& out, std::string& err);

// The 1-based line of a byte offset into text.
int line_of_offset(const std::string& text, std::ptrdiff_t offset);

}  // namespace norv
