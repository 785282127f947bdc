// GET /api/events: the site's news as Server-Sent Events. Each news item is
// one event named after its kind ("round", "alarm_rose", "alarm_cleared",
// "health", "site") whose id is its sequence number and whose data is its
// JSON form; a client that reconnects with Last-Event-ID (or ?after=SEQ)
// gets what it missed, as far as the site still keeps it. The stream ends
// with an "end" event when the host stops.
#include <chrono>
#include <memory>
#include <set>

#include "north/http/api.h"
#include "north/http/reply.h"
#include "north/json_forms.h"
#include "common/json_out.h"

namespace north::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for news lasts: the longest a stopping server waits
// for a stream to notice.
constexpr std::chrono::milliseconds kWaitSlice(250);
// A quiet stream writes a comment this often: a client that has gone is
// noticed by the failing write, which frees its thread.
constexpr std::chrono::seconds kKeepAlive(5);
constexpr std::size_t kBatch = 64;

struct Stream {
  std::uint64_t after = 0;
  std::string device;  // only this device's news (and the site's), or all
  bool hello_sent = false;
  Clock::time_point last_write = Clock::now();
};

bool parse_seq(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::string event_text(const std::string& name, const std::string& data, std::uint64_t id = 0) {
  std::string o;
  if (id) o += "id: " + std::to_string(id) + "\n";
  return o + "event: " + name + "\ndata: " + data + "\n\n";
}

bool write(httplib::DataSink& sink, Stream& st, const std::string& text) {
  st.last_write = Clock::now();
  return sink.write(text.data(), text.size());
}

// One turn of the stream: true to be called again.
bool turn(ServerContext& ctx, Stream& st, httplib::DataSink& sink) {
  if (!st.hello_sent) {
    st.hello_sent = true;
    const std::string hello =
        "{\"site\":" + norv::json_string(ctx.state.site_name()) + ",\"seq\":" +
        std::to_string(st.after) + ",\"device\":" +
        (st.device.empty() ? std::string("null") : norv::json_string(st.device)) + "}";
    return write(sink, st, "retry: 3000\n" + event_text("hello", hello));
  }
  if (ctx.stopping || ctx.state.closed()) {
    write(sink, st, event_text("end", "{\"reason\":\"the host is stopping\"}"));
    sink.done();
    return true;
  }
  ctx.state.wait_news(st.after, kWaitSlice);
  std::uint64_t lost = 0;
  const std::vector<site::News> news = ctx.state.news_since(st.after, kBatch, lost);
  std::string out;
  if (lost)
    out += event_text("lost", "{\"lost\":" + std::to_string(lost) +
                                  ",\"text\":\"news were missed; read the state again\"}");
  for (const site::News& n : news) {
    st.after = n.seq;
    if (!st.device.empty() && n.kind != site::NewsKind::Site && n.device != st.device) continue;
    out += event_text(site::news_kind_name(n.kind), news_json(n), n.seq);
  }
  if (out.empty() && Clock::now() - st.last_write >= kKeepAlive) out = ": keep-alive\n\n";
  return out.empty() || write(sink, st, out);
}

void open_stream(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  for (const auto& p : req.params)
    if (p.first != "device" && p.first != "after")
      return reply_error(res, 400, "unknown parameter \"" + p.first + "\" (known: device, after)");
  auto st = std::make_shared<Stream>();
  if (req.has_param("device")) {
    st->device = req.get_param_value("device");
    site::DeviceView d;
    if (!ctx.state.device(st->device, d))
      return reply_error(res, 404, "no device \"" + st->device + "\" in site " + ctx.state.site_name());
  }
  const std::uint64_t last = ctx.state.last_seq();
  st->after = last;
  std::string from = req.has_param("after") ? req.get_param_value("after")
                                            : req.get_header_value("Last-Event-ID");
  if (!from.empty()) {
    std::uint64_t a = 0;
    if (!parse_seq(from, a))
      return reply_error(res, 400, "\"after\" (or Last-Event-ID) must be a news sequence number, got \"" +
                                       from + "\"");
    // A number from before a restart of the host may lie ahead.
    st->after = a <= last ? a : last;
  }
  if (ctx.stopping) return reply_error(res, 503, "the server is stopping");
  if (++ctx.streams > ctx.site.http.max_streams) {
    --ctx.streams;
    res.set_header("Retry-After", "10");
    return reply_error(res, 503, "too many live streams open (at most " +
                                     std::to_string(ctx.site.http.max_streams) + ")");
  }
  ServerContext* c = &ctx;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      // Exactly "text/event-stream" (the stream is UTF-8 by definition):
      // cpp-httplib compresses any other text type for a client that takes
      // gzip, as browsers do, and the compressor holds the events back.
      "text/event-stream",
      [c, st](std::size_t, httplib::DataSink& sink) { return turn(*c, *st, sink); },
      [c](bool) { --c->streams; });
}

}  // namespace

void add_event_stream_route(Router& r, ServerContext& ctx) {
  ServerContext* c = &ctx;
  r.get("/api/events",
        [c](const httplib::Request& req, httplib::Response& res) { open_stream(*c, req, res); });
}

}  // namespace north::http
