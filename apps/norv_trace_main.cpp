// norv-trace: shows a line trace recorded by smd-host --trace, for people
// or as JSON lines, or the counts and answer times per command pair.
#include <cstdio>
#include <ctime>
#include <string>

#include <json/json.h>

#include "host/trace_reader.h"
#include "common/arg_scanner.h"
#include "site/console/trace_view.h"

#if defined(__has_include)
#if __has_include("norv_version.h")
#include "norv_version.h"
#endif
#endif
#ifndef NORV_VERSION
// Reads a trace one record at a time and lets an ItemMaker turn the records into items, which are
// printed as they come, as text or JSON, or only counted for --stats. Counts are printed after the
// last record, so with --stats standard output stays silent until then. Reading ends in one of
// three ways: a whole trace and one cut short both exit 0, the latter with a note on standard
// error, while a read error exits 1.
#define NORV_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: norv-trace [OPTION]... FILE\n"
    "Shows a line trace recorded by smd-host --trace: every read and write on\n"
    "the line with its time (seconds since the trace started) and direction,\n"
    "each frame decoded (VER, ADR, CID1, CID2 or RTN, LENGTH, INFO) with its\n"
    "checksum verdict; noise, partial frames and commands without an answer\n"
    "are marked.\n"
    "\n"
    "  --json        one JSON object per line instead of text\n"
    "  --stats       per command pair: commands, answers, time-outs, bad\n"
    "                frames and the answer time (p50, p95, max, in ms)\n"
    "  -h, --help    show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "A trace whose last record was cut short (the host was killed while\n"
    "writing it) is shown up to that record. Exit status: 0 success, 1 the\n"
    "file cannot be read or is not a trace this build reads, 2 bad command\n"
    "line.\n";

int usage_error(const std::string& msg) {
  std::fprintf(stderr, "norv-trace: %s\n", msg.c_str());
  return 2;
}

std::string json_text(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false, stats = false, help = false, version = false;
  std::string file;
  std::string err;
  norv::ArgScanner args(argc, argv);
  while (args.next()) {
    const std::string& a = args.arg();
    if (a == "--help" || a == "-h") {
      if (!args.flag(help, err)) return usage_error(err);
    } else if (a == "--version") {
      if (!args.flag(version, err)) return usage_error(err);
    } else if (a == "--json") {
      if (!args.flag(json, err)) return usage_error(err);
    } else if (a == "--stats") {
      if (!args.flag(stats, err)) return usage_error(err);
    } else if (args.is_option()) {
      // Tested after the known names, so what is left and looks like an option is refused rather
      // than taken for a file name.
      return usage_error("unknown option " + a + " (see --help)");
    } else if (!file.empty()) {
      return usage_error("only one trace file, please (see --help)");
    } else {
      file = a;
    }
  }
  // Looked at only once the whole command line has been scanned, so --help next to an unknown
  // option still exits 2, and neither --help nor --version needs a file.
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("norv-trace %s\n", NORV_VERSION);
    return 0;
  }
  if (file.empty()) return usage_error("no trace file given (see --help)");

  // Record by record: a trace of any size is shown in the same memory.
  trace::TraceReader t;
  if (!t.open(file, err)) {
    std::fprintf(stderr, "norv-trace: %s\n", err.c_str());
    return 1;
  }
  traceview::StatsCounter counter;
  if (!stats) {
    // Where the time stamps count from.
    const std::time_t start = static_cast<std::time_t>(t.start_unix_us() / 1000000);
    char when[64] = "";
    std::tm tm{};
    if (gmtime_r(&start, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    if (json) {
      Json::Value v(Json::objectValue);
      v["t"] = 0;
      v["type"] = "trace";
      v["version"] = t.version();
      // Divided as a double, so the fraction survives: a start of 1500000 us gives 1.5 here, while
      // the text heading, cut to whole seconds, shows second 1.
      v["start_unix"] = static_cast<double>(t.start_unix_us()) / 1e6;
      std::printf("%s\n", json_text(v).c_str());
    } else {
      std::printf("trace format version %u, started %s; times in seconds since then\n",
                  static_cast<unsigned>(t.version()), when);
    }
  }
  traceview::ItemMaker maker([&](traceview::Item it) {
    if (stats)
      counter.add(it);
    else
      std::printf("%s\n", (json ? traceview::json_line(it) : traceview::text_line(it)).c_str());
  });
  trace::Record r;
  while (t.next(r)) maker.add(r);
  // Called however reading ended, and before the error check and the counts, so that items the
  // maker hands over only at the end are still shown or counted.
  maker.finish();
  // With --stats an error returns before the counts are printed; counts from part of a trace
  // appear only for one that was cut short.
  if (!t.error().empty()) {
    std::fprintf(stderr, "norv-trace: %s\n", t.error().c_str());
    return 1;
  }
  if (stats) {
    for (const auto& [pair, s] : counter.stats()) {
      const traceview::AnswerTimes& a = s.answer_times;
      const double p50 = a.percentile(50);
      const double p95 = a.percentile(95);
      const double mx = a.max();
      if (json) {
        Json::Value v(Json::objectValue);
        v["cid1"] = pair.first;
        v["cid2"] = pair.second;
        v["commands"] = static_cast<Json::Int64>(s.commands);
        v["answers"] = static_cast<Json::Int64>(s.answers);
        v["timeouts"] = static_cast<Json::Int64>(s.timeouts);
        v["bad_frames"] = static_cast<Json::Int64>(s.bad_frames);
        // Without an answer there are no times, so the three values are left out instead of
        // showing a number that would read as a measurement.
        if (!a.empty()) {
          v["answer_ms_p50"] = p50;
          v["answer_ms_p95"] = p95;
          v["answer_ms_max"] = mx;
        }
        std::printf("%s\n", json_text(v).c_str());
      } else {
        // The codes are in hex here but plain numbers in JSON: the pair 0x40 and 0x41 reads 40 and
        // 41 in text, 64 and 65 in JSON.
        std::printf("CID1 %02X CID2 %02X  commands %ld  answers %ld  time-outs %ld  bad frames %ld",
                    pair.first, pair.second, s.commands, s.answers, s.timeouts, s.bad_frames);
        if (!a.empty()) std::printf("  answer ms p50 %.1f p95 %.1f max %.1f", p50, p95, mx);
        std::printf("\n");
      }
    }
  }
  if (t.truncated()) {
    // The marker object belongs to the listing; with --stats each JSON line stays a command pair,
    // and the cut is told on standard error only.
    if (json && !stats) {
      Json::Value v(Json::objectValue);
      v["type"] = "truncated";
      v["offset"] = static_cast<Json::UInt64>(t.truncated_at());
      v["reason"] = t.truncation();
      std::printf("%s\n", json_text(v).c_str());
    }
    std::fprintf(stderr, "norv-trace: %s: %s at byte %zu; the rest was skipped\n", file.c_str(),
                 t.truncation().c_str(), t.truncated_at());
  }
  return 0;
}
