#pragma once
// Reading the JSON texts of a site and of the simulator (the site file,
// device configurations, scenario files): bounded, non-blocking file reads,
// a JSON reader whose errors say where in the text they are, and typed
// getters whose refusals name the key path, in one wording for every file.
#include <cstddef>
#include <initializer_list>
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

// ---- Reading a parsed document ----
//
// The getters throw a JsonProblem for the first thing wrong: the key path
// ("lines[0].baud"; "" for the document itself), what is wrong there in the
// form "must be an integer 1..60, got 61", and the value concerned (its
// offsets give the line), if any. problem_text turns it into the one-line
// message "ORIGIN:LINE: PATH: what".
struct JsonProblem {
  std::string path;
  std::string what;
  const Json::Value* where = nullptr;
};

[[noreturn]] void json_fail(const std::string& path, const std::string& what,
                            const Json::Value* where);

// "null", "an integer", "a number with a fraction or exponent", "a text",
// "a boolean", "an array", "an object".
const char* json_type_name(const Json::Value& v);

// "path.key" ("key" at the top); "path[i]".
std::string key_path(const std::string& path, const std::string& key);
std::string index_path(const std::string& path, std::size_t i);
// s in double quotes.
std::string in_quotes(const std::string& s);

// The candidate within one edit of a word of up to 3 characters, or two of a
// longer one, nearest first; "" when none is that close.
std::string closest_word(const std::string& word, std::initializer_list<const char*> candidates);

// "must be an object, got an array"; "must be an array, got ...".
void expect_object(const Json::Value& v, const std::string& path);
void expect_array(const Json::Value& v, const std::string& path);
// Every key of obj is one of allowed; else "unknown key (did you mean
// "port"?)", or "unknown key (known here: a, b, c)" when none is close.
void check_keys(const Json::Value& obj, const std::string& path,
                std::initializer_list<const char*> allowed);

// The member key of obj, or nullptr when it has none (null counts as there).
const Json::Value* member(const Json::Value& obj, const char* key);
// The member, or "PATH.KEY: is required" (with " (why)" when why is given).
const Json::Value& required(const Json::Value& obj, const std::string& path, const char* key,
                            const std::string& why = std::string());

// A JSON integer (not a text, not 15.0) from lo to hi: "must be an integer
// lo..hi, got X".
long long read_int(const Json::Value& v, const std::string& path, long long lo, long long hi);
// The member key read so, or fallback when obj has none.
int read_int_or(const Json::Value& obj, const std::string& path, const char* key, long long lo,
                long long hi, int fallback);
// A text without a NUL character; non_empty refuses "".
std::string read_text(const Json::Value& v, const std::string& path, bool non_empty);
// true or false.
bool read_bool(const Json::Value& v, const std::string& path);

// "ORIGIN:LINE: PATH: what", on one line: LINE where the problem has a value
// and text (the document's text, may be empty) gives it; "PATH: " unless the
// path is empty. Control characters (from keys and values of the text) are
// shown as \xHH.
std::string problem_text(const std::string& origin, const std::string& text, const JsonProblem& p);
// s with every control character (0x00-0x1F, 0x7F) written as \xHH.
std::string one_line(const std::string& s);

}  // namespace norv
