/*
 * Turns a command line into checked options and then into the printed form of one record image or
 * a list of history rows. parse_record_options() comes first and settles whether the source is a
 * file or a database; run_record_tool() relies on that and reads the image. Images from a bare
 * file, a cache file and a history row all end in render(), once their size or checksum has been
 * checked. Results and reasons go back as strings, with the exit status as the return value.
 */
#include "site/console/record_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include <sys/stat.h>

#include "norv_version.h"

#include "common/arg_scanner.h"
#include "site/storage/cache_form.h"
#include "site/storage/history_db.h"
#include "common/json_out.h"
#include "site/config/options.h"
#include "record/record_fields.h"

namespace site {

// Returns false with a reason in err when the line is refused. Everything is gathered in a local
// copy, so opts stays as it was unless the parse succeeds.
bool parse_record_options(int argc, const char* const* argv, RecordToolOptions& opts,
                          std::string& err) {
  RecordToolOptions o;
  bool have_row = false;
  norv::ArgScanner args(argc, argv);
  while (args.next()) {
    const std::string& arg = args.arg();
    const auto flag = [&](bool& target) { return args.flag(target, err); };
    const auto need = [&](std::string& target) { return args.value(target, err); };
    bool ok = true;
    // Help or version ends the parse at once: later arguments are not looked at and the checks on
    // combinations below are passed over, so neither needs a FILE or --db.
    if (args.help_or_version(o.help, o.version, ok, err)) {
      if (ok) opts = o;
      return ok;
    }
    if (arg == "--json") {
      if (!flag(o.json)) return false;
    } else if (arg == "--all") {
      if (!flag(o.all)) return false;
    } else if (arg == "--last") {
      if (!flag(o.last)) return false;
    } else if (arg == "--list") {
      if (!flag(o.list)) return false;
    } else if (arg == "--db") {
      if (!need(o.db)) return false;
      if (o.db.empty()) {
        err = "--db needs a file";
        return false;
      }
    } else if (arg == "--row") {
      std::string v;
      if (!need(v)) return false;
      if (!parse_positive(v, o.row)) {
        err = "--row \"" + v + "\": expected a row id (1 or more)";
        return false;
      }
      // Remembered apart from o.row, so that the count of choices below does not depend on a
      // special row value.
      have_row = true;
    } else if (args.is_option()) {
      return args.refuse(err);
    } else {
      // The one argument that is not an option is the image file; a second one is refused instead
      // of replacing the first.
      if (!o.file.empty()) {
        err = "more than one image file given";
        return false;
      }
      o.file = arg;
      if (o.file.empty()) {
        err = "empty file name";
        return false;
      }
    }
  }
  // Counts how many ways of choosing a row were given. With --db the count must be 1: --last with
  // --list makes 2 and is refused, and --db alone makes 0 and is refused too. Without --db it must
  // be 0.
  const int db_choices = (have_row ? 1 : 0) + (o.last ? 1 : 0) + (o.list ? 1 : 0);
  if (!o.db.empty()) {
    if (!o.file.empty()) {
      err = "give either an image FILE or --db, not both";
      return false;
    }
    if (db_choices != 1) {
      err = "--db needs exactly one of --row N, --last or --list";
      return false;
    }
  } else {
    if (db_choices != 0) {
      err = "--row, --last and --list need --db FILE";
      return false;
    }
    if (o.file.empty()) {
      err = "nothing to print: give an image FILE or --db FILE with --row N, --last or --list";
      return false;
    }
  }
  opts = o;
  return true;
}

namespace {

// Prints an image as JSON or as a table. row and cache add where the image came from, and null
// leaves that part out. The image must already have the full record size, because the renderers
// get a bare pointer and no length.
std::string render(const std::string& image, const RecordToolOptions& o, const HistoryRow* row,
                   const CacheContents* cache = nullptr) {
  norv::RenderOptions ro;
  ro.all = o.all;
  const unsigned char* img = reinterpret_cast<const unsigned char*>(image.data());
  if (o.json) {
    // The optional parts each end in a comma, which is right because "size" and "record" follow in
    // every case.
    std::string out = "{";
    if (row)
      out += "\"row\":" + std::to_string(row->id) + ",\"time\":" + norv::json_string(row->time) +
             ",\"unix_time\":" + std::to_string(row->unix_time) +
             ",\"data_id\":" + std::to_string(row->data_id) + ",";
    if (cache)
      out += "\"cache\":{\"data_id\":" + std::to_string(cache->data_id) +
             ",\"device_type\":" + norv::json_string(cache->device_type) +
             ",\"written\":" + std::to_string(cache->written) +
             ",\"time\":" + norv::json_string(local_time_text(static_cast<std::time_t>(cache->written))) +
             "},";
    out += "\"size\":" + std::to_string(image.size()) + ",\"record\":" + norv::render_json(img, ro) +
           "}\n";
    return out;
  }
  std::string out;
  if (row)
    out += "history row " + std::to_string(row->id) + ", saved " + row->time + ", data id " +
           std::to_string(row->data_id) + "\n\n";
  if (cache)
    out += "cache written " + local_time_text(static_cast<std::time_t>(cache->written)) +
           ", data id " + std::to_string(cache->data_id) + ", device type " +
           cache->device_type + "\n\n";
  return out + norv::render_table(img, ro);
}

// For images out of the history database, where the stored size is exact and no hint about the
// kind of file is needed.
bool check_size(const std::string& image, const std::string& what, std::string& err) {
  if (image.size() == kNorvRecordSize) return true;
  err = what + ": " + std::to_string(image.size()) + " bytes, but a record image is " +
        std::to_string(kNorvRecordSize) + " bytes";
  return false;
}

// The first 16 bytes of every SQLite database file.
const char kSqliteMagic[] = "SQLite format 3";

// Why the image file (or standard input) is no record image: its real size
// (a regular file's from its status, otherwise counted by reading on, up to
// a limit), and a hint when it is a history database given as FILE.
std::string wrong_size_message(const std::string& file, const std::string& head, std::istream& in) {
  // head holds what was read so far, which stops at a fixed limit, so its length is the real size
  // only when the input ended before that.
  const bool is_stdin = file == "-";
  std::string size = std::to_string(head.size());
  struct stat st {};
  // A regular file's size comes from its status without reading the rest. Standard input and files
  // that are not regular, such as pipes, go on to the counting below.
  if (!is_stdin && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = std::to_string(static_cast<long long>(st.st_size));
  } else if (head.size() > kNorvRecordSize) {
    // 64 shifted left by 20 is 67108864 bytes, so an endless input cannot hold the tool up
    // forever.
    constexpr std::streamsize kCountLimit = 64LL << 20;
    in.ignore(kCountLimit);
    // gcount() is what ignore() just skipped. If the first read had already met the end, ignore()
    // takes nothing and the sum is the length of head alone. Without the end in sight the number
    // is a lower bound, hence "at least".
    const long long n = static_cast<long long>(head.size()) + in.gcount();
    size = (in.eof() ? "" : "at least ") + std::to_string(n);
  }
  std::string msg = (is_stdin ? std::string("standard input") : file) + ": " + size +
                    " bytes, but a record image is " + std::to_string(kNorvRecordSize) + " bytes";
  // sizeof counts the terminating zero byte too, 15 characters and 1, and that zero is part of the
  // compared header. The length test keeps memcmp inside head.
  if (head.size() >= sizeof kSqliteMagic && std::memcmp(head.data(), kSqliteMagic, sizeof kSqliteMagic) == 0)
    msg += is_stdin ? "; this is an SQLite database: save it to a file and read it with --db FILE --last"
                    : "; " + file + " is an SQLite database: read its history with --db " + file +
                          " --last (or --row N, --list)";
  return msg;
}

}  // namespace

// Expects options that parse_record_options() accepted. Returns 0 with the text in out, or 1 with
// the reason in err; status 2 does not arise here.
int run_record_tool(const RecordToolOptions& o, std::string& out, std::string& err) {
  out.clear();
  if (o.help) {
    out = record_tool_help_text();
    return 0;
  }
  if (o.version) {
    out = std::string("norv-record (norv_538) ") + NORV_VERSION + "\n";
    return 0;
  }
  if (!o.file.empty()) {
    std::ifstream file;
    // Points at standard input unless a named file is opened. The file stream is declared outside
    // the inner block so that it outlives this pointer's use.
    std::istream* in = &std::cin;
    if (o.file != "-") {
      file.open(o.file, std::ios::binary);
      if (!file) {
        err = "cannot read " + o.file + ": " + std::strerror(errno);
        return 1;
      }
      in = &file;
    }
    // Never more than one byte past a cache file: enough to tell "too long".
    std::string image(kCacheHeaderBytes + kNorvRecordSize + 1, '\0');
    // An input shorter than the buffer sets the end and fail flags, which is the normal case here.
    // So gcount() gives the true length, and bad() alone is taken as a read error.
    in->read(&image[0], static_cast<std::streamsize>(image.size()));
    image.resize(static_cast<std::size_t>(in->gcount()));
    if (in->bad()) {
      err = "cannot read " + o.file;
      return 1;
    }
    const std::string what = o.file == "-" ? "standard input" : o.file;
    // Recognised by its first bytes before the size is looked at, so a cut or damaged cache file
    // gets the decoder's reason and not the message about a wrong size.
    if (has_cache_magic(image)) {
      // The checked form of smd-host --cache: the image is shown only when intact.
      CacheContents c;
      std::string why;
      if (!decode_cache(image, 0, kNorvRecordSize, c, why)) {
        err = what + ": " + why;
        return 1;
      }
      out = render(c.image, o, nullptr, &c);
      return 0;
    }
    // A bare image has no checksum, so its exact length is the one test it must pass before
    // render() reads it.
    if (image.size() != kNorvRecordSize) {
      err = wrong_size_message(o.file, image, *in);
      return 1;
    }
    out = render(image, o, nullptr);
    return 0;
  }
  // No file was given, so the options hold a database and exactly one of list, last or a row id.
  HistoryDb db;
  if (!db.open_for_reading(o.db, err)) return 1;
  if (o.list) {
    std::vector<HistoryDb::Summary> rows;
    if (!db.list(rows, err)) return 1;
    if (o.json) {
      // Commas go before each entry except the first, so a history without rows prints as "[]".
      out = "[";
      for (std::size_t i = 0; i < rows.size(); ++i)
        out += std::string(i ? "," : "") + "{\"row\":" + std::to_string(rows[i].id) +
               ",\"time\":" + norv::json_string(rows[i].time) + ",\"data_id\":" +
               std::to_string(rows[i].data_id) + ",\"size\":" + std::to_string(rows[i].record_size) +
               "}";
      out += "]\n";
    } else {
      out = "   row  time                 data_id   size\n";
      for (const auto& r : rows) {
        // At the least widths a row takes 6+2+19+2+7+2+5+1 = 44 characters, so the buffer has room
        // for wider numbers; snprintf would cut anything longer.
        char buf[128];
        std::snprintf(buf, sizeof buf, "%6lld  %-19s  %7lld  %5lld\n", r.id, r.time.c_str(),
                      r.data_id, r.record_size);
        out += buf;
      }
    }
    return 0;
  }
  HistoryRow row;
  const bool found = o.last ? db.last(row, err) : db.row(o.row, row, err);
  // The lookup may fail with a reason in err, which is kept. When err is empty the row does not
  // exist, and the message is made here.
  if (!found) {
    if (err.empty())
      err = o.last ? "history " + o.db + " has no rows"
                   : "history " + o.db + " has no row " + std::to_string(o.row);
    return 1;
  }
  // The stored blob may have any length, and render() trusts the length, so it is checked first.
  if (!check_size(row.record, "history row " + std::to_string(row.id), err)) return 1;
  out = render(row.record, o, &row);
  return 0;
}

// Builds the help with the placeholder SIZE replaced, so the text follows the constant if the
// record changes.
std::string record_tool_help_text() {
  // The record's size is written in from the one constant beside the record.
  std::string text = R"HELP(Usage: norv-record [--json] [--all] FILE
       norv-record [--json] [--all] --db FILE (--row N | --last)
       norv-record [--json] --db FILE --list
Prints a SIZE-byte norv_538 record image as named fields: a table for people
(offset, size, field, value) or JSON for machines.

  FILE         a file holding the image, bare or as the --cache file of
               smd-host writes it (with its header: data id, device type,
               time written, checksum; shown first, and the image only when
               the checksum matches); - reads standard input
  --db FILE    a history database written by smd-host --history
  --row N      the row with id N (ids start at 1; see --list)
  --last       the newest row
  --list       list the rows (id, time, data id, size) instead of printing one
  --json       JSON instead of the table: {"size":SIZE,"record":{...}}, for a
               row also "row", "time", "unix_time" and "data_id". Fields keep
               the record's names and nesting (acDist, acChannel[2],
               rcChannel[40], dcDist, dcDist2); floats are numbers, NaN and
               infinities are null; counts and bytes are integers; round_time
               is "YYYY-MM-DD HH:MM:SS" or null when unset. For a cache file
               with a header also "cache": {"data_id", "device_type",
               "written" (unix time), "time" (local)}
  --all        table: also module entries beyond the reported module count,
               an all-zero dcDist2 and the reserved ranges; JSON: also the
               reserved ranges, as hex text
  -h, --help   show this help and exit
  --version    show the version and exit

In the table, floats print in their shortest exact form, "nan" and "inf" as
such, and a value whose four bytes are the unit's invalid marker (four equal
bytes, not zero) is flagged "(invalid marker)". Status and alarm bytes print
in hex, counts in decimal.

Exit status: 0 printed; 1 the image, database or row cannot be read, is
not SIZE bytes (the message says the real size, and suggests --db for a
history database given as FILE), or is a damaged cache file; 2 a bad command
line.
)HELP";
  const std::string size = std::to_string(kNorvRecordSize);
  // The search goes on behind the digits just put in, and 4 is the length of "SIZE". The match is
  // case-sensitive, so the JSON key "size" stays.
  for (std::size_t at = text.find("SIZE"); at != std::string::npos; at = text.find("SIZE", at + size.size()))
    text.replace(at, 4, size);
  return text;
}

}  // namespace site
