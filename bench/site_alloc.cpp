// Heap allocations of a quiet round (no alarm changes) through the site
// host, with and without an events file: run_site in this process drives
// four devices on a loopback TCP line to simulated units (served by a
// thread of this process at 9600 baud); every allocation made on the
// driving thread while the rounds are counted is counted too, and put down
// to the code that asked for it: the first caller outside the C and C++
// libraries, by the shared object it lies in. The plug-in's own (its alarm
// rules' texts) are told apart from the host's (the host framework, the
// site host and the runner parts it uses).
//
//   site_alloc [BIN_DIR]   (prints a table; exit 1 when it cannot run)
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/scenario.h"
#include "sim/sim_service.h"
#include "sim/unit_spec.h"
#include "site/config/options.h"
#include "site/site_host.h"
#include "site/state/site_state.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {

// Where allocations are put down to while counting.
enum Origin { kPlugin, kHost, kOther, kOrigins };
const char* const kOriginName[kOrigins] = {"plug-in (alarm rules' texts)", "host", "other"};

thread_local bool t_driving = false;  // the thread that runs the site
thread_local bool t_in_hook = false;
std::atomic<bool> g_counting{false};
std::atomic<long long> g_count[kOrigins];
// Frames seen per origin, for the report: "object!caller".
std::map<std::string, long long>* g_sites = nullptr;

Origin origin_of(std::string& where) {
  void* frames[24];
  const int n = backtrace(frames, 24);
  // From the frame after the allocation function itself.
  static const char* const kHooks[] = {"malloc", "calloc", "realloc", "memalign",
                                       "aligned_alloc", "posix_memalign"};
  int first = n;
  for (int i = 0; i < n && first == n; ++i) {
    Dl_info info;
    if (!dladdr(frames[i], &info) || !info.dli_sname) continue;
    for (const char* h : kHooks)
      if (std::strcmp(info.dli_sname, h) == 0) first = i + 1;
  }
  for (int i = first; i < n; ++i) {
    Dl_info info;
    if (!dladdr(frames[i], &info) || !info.dli_fname) continue;
    const char* base = std::strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    if (std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "libstdc++", 9) == 0 ||
        std::strncmp(base, "libjsoncpp", 10) == 0)
      continue;
    // Unnamed code (this program's own functions, template code made for
    // it) by its offsets, the next two callers too, for addr2line.
    char at[96] = "";
    if (!info.dli_sname) {
      int len = 0;
      for (int k = i; k < n && k < i + 3 && len < 64; ++k) {
        Dl_info ki;
        if (!dladdr(frames[k], &ki) || ki.dli_fbase != info.dli_fbase) break;
        len += std::snprintf(at + len, sizeof at - len, "+0x%lx ",
                             static_cast<unsigned long>(static_cast<const char*>(frames[k]) -
                                                        static_cast<const char*>(ki.dli_fbase)));
      }
    }
    where = std::string(base) + "!" + (info.dli_sname ? info.dli_sname : at);
    if (std::strstr(base, "norv_538")) return kPlugin;
    return kHost;  // libsmdhost, or this program (the site host and its parts)
  }
  where = "?";
  return kOther;
}

void note_allocation() {
  if (!t_driving || t_in_hook || !g_counting.load(std::memory_order_relaxed)) return;
  t_in_hook = true;
  std::string where;
  const Origin o = origin_of(where);
  g_count[o].fetch_add(1, std::memory_order_relaxed);
  if (g_sites) ++(*g_sites)[std::string(kOriginName[o]).substr(0, 4) + " " + where];
  t_in_hook = false;
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  note_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
  note_allocation();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  note_allocation();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  note_allocation();
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
}

namespace {

constexpr int kDevices = 4;
constexpr int kWarmRounds = 3;      // per device, before counting
constexpr int kCountedRounds = 4;   // per device, counted

struct Result {
  long long rounds = 0;
  long long counts[kOrigins] = {0, 0, 0};
  std::map<std::string, long long> sites;
  int status = 0;
};

int g_out = 1;  // standard output as it was before the site host took it

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) (void)!::write(g_out, buf, static_cast<std::size_t>(std::min(n, 1023)));
}

bool run(const std::string& dir, bool with_events, Result& res, std::string& err) {
  std::vector<norvsim::UnitSpec> units;
  for (int a = 1; a <= kDevices; ++a) {
    norvsim::UnitSpec u;
    if (!norvsim::load_scenario("default", u.scenario, err)) return false;
    u.address = a;
    u.source = "default";
    units.push_back(std::move(u));
  }
  norvsim::ServiceOptions so;
  so.baud = 9600;
  auto sim = norvsim::Service::start_tcp(units, "127.0.0.1", 0, so, err);
  if (!sim) return false;
  const std::string site = dir + "/alloc-site.json";
  {
    std::string text = "{\"site\":\"alloc\",\"lines\":[{\"name\":\"l1\",\"port\":\"" + sim->endpoint() +
                       "\",\"devices\":[";
    for (int a = 1; a <= kDevices; ++a)
      text += std::string(a > 1 ? "," : "") + "{\"name\":\"d" + std::to_string(a) +
              "\",\"address\":" + std::to_string(a) + ",\"data_id\":" + std::to_string(a) + "}";
    text += "]}]}";
    FILE* f = std::fopen(site.c_str(), "w");
    if (!f) {
      err = "cannot write " + site;
      return false;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  site::HostOptions opt;
  opt.site = site;
  opt.rounds = kWarmRounds + kCountedRounds + 1;
  opt.timeout = 60;
  if (with_events) opt.events = dir + "/alloc-events.jsonl";

  // The counting starts once every device has had its warm-up rounds and
  // stops when they have had the counted ones, as the state's news tell.
  std::thread watcher;
  std::atomic<bool> stop_watch{false};
  site::SiteOutputs outputs;
  outputs.start = [&](const site::SiteConfig&, site::SiteState& state, site::ControlDesk&,
                      const site::SiteOutputs::Note&, std::string&) {
    watcher = std::thread([&state, &stop_watch, &res] {
      std::uint64_t seen = 0;
      long long rounds = 0;
      while (!stop_watch && !state.closed()) {
        if (!state.wait_news(seen, std::chrono::milliseconds(200))) continue;
        std::uint64_t lost = 0;
        for (const site::News& n : state.news_since(seen, 1000, lost)) {
          seen = n.seq;
          if (n.kind != site::NewsKind::Round) continue;
          ++rounds;
          if (rounds == kDevices * kWarmRounds) g_counting = true;
          if (rounds == kDevices * (kWarmRounds + kCountedRounds)) {
            g_counting = false;
            res.rounds = kDevices * kCountedRounds;
          }
        }
      }
    });
    return true;
  };
  outputs.stop = [&] {
    stop_watch = true;
    if (watcher.joinable()) watcher.join();
  };
  for (auto& c : g_count) c = 0;
  std::map<std::string, long long> sites;
  g_sites = &sites;
  t_driving = true;
  res.status = site::run_site(opt, nullptr, &outputs);
  t_driving = false;
  g_counting = false;
  g_sites = nullptr;
  if (watcher.joinable()) {
    stop_watch = true;
    watcher.join();
  }
  for (int o = 0; o < kOrigins; ++o) res.counts[o] = g_count[o];
  res.sites = std::move(sites);
  if (res.status != 0 || res.rounds == 0) {
    err = "the site host exited " + std::to_string(res.status) + " after " +
          std::to_string(res.rounds) + " counted rounds";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  g_out = ::dup(1);
  // The site host's status lines go where its standard output is: nowhere.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  char tmpl[] = "/tmp/site-alloc-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) {
    std::perror("mkdtemp");
    return 1;
  }
  // backtrace() loads its unwinder on first use: not while counting.
  void* warm[4];
  backtrace(warm, 4);
  say("Allocations on the driving thread per quiet round (%d devices on one TCP line, "
      "%d rounds counted after %d each):\n\n",
      kDevices, kDevices * kCountedRounds, kWarmRounds);
  say("| events file | host | plug-in (alarm rules' texts) | other |\n|---|---|---|---|\n");
  int rc = 0;
  std::map<std::string, long long> host_sites;
  for (const bool events : {false, true}) {
    Result r;
    std::string err;
    if (!run(dir, events, r, err)) {
      say("site_alloc: %s\n", err.c_str());
      rc = 1;
      continue;
    }
    const double per = static_cast<double>(r.rounds);
    say("| %s | %.2f | %.2f | %.2f |\n", events ? "yes" : "no", r.counts[kHost] / per,
        r.counts[kPlugin] / per, r.counts[kOther] / per);
    for (const auto& s : r.sites)
      host_sites[std::string(events ? "events: " : "no events: ") + s.first] += s.second;
  }
  if (!host_sites.empty()) {
    say("\nAllocations by their first caller outside the C/C++ libraries (count over the "
        "counted rounds):\n");
    for (const auto& s : host_sites) say("  %6lld  %s\n", s.second, s.first.c_str());
  }
  const std::string d(dir);
  std::remove((d + "/alloc-site.json").c_str());
  std::remove((d + "/alloc-events.jsonl").c_str());
  ::rmdir(dir);
  return rc;
}
