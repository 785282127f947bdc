// GET /api/site, /api/devices, /api/devices/NAME, .../record, .../alarms;
// the other parts of the API add theirs from their own files.
#include "north/http/api.h"
#include "north/http/reply.h"
#include "north/http/routes.h"
#include "north/json_forms.h"
#include "common/json_out.h"

namespace north::http {

bool find_device(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
                 site::DeviceView& out) {
  // matches[0] is the whole path and matches[1] the first group, so a route that calls this needs
  // its first group around NAME. A pattern without a group looks up the empty name.
  const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  if (ctx.state.device(name, out)) return true;
  reply_error(res, 404, "no device \"" + name + "\" in site " + ctx.state.site_name());
  return false;
}

void add_api_routes(Router& r, ServerContext& ctx) {
  // The handlers run long after this call has returned; each copies this pointer, so the context
  // must outlive the routes.
  ServerContext* c = &ctx;
  r.get("/api/site", [c](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, site_json(c->state.snapshot()));
  });
  r.get("/api/devices", [c](const httplib::Request&, httplib::Response& res) {
    // One snapshot serves the whole array: every device is aged against the same taken time, so
    // the entries agree with each other.
    const site::SiteSnapshot s = c->state.snapshot();
    std::string o = "[";
    for (std::size_t i = 0; i < s.devices.size(); ++i)
      o += (i ? "," : "") + device_summary_json(s.devices[i], s.max_age, s.taken);
    reply_json(res, 200, o + "]");
  });
  // The group takes no slash, so NAME can't swallow a following /record or /alarms.
  r.get(R"(/api/devices/([^/]+))", [c](const httplib::Request& req, httplib::Response& res) {
    site::DeviceView d;
    // Unlike the list, a single device is aged against the clock at the moment of the answer.
    if (find_device(*c, req, res, d))
      reply_json(res, 200, device_summary_json(d, c->state.max_age(), norv::WallClock::now()));
  });
  r.get(R"(/api/devices/([^/]+)/record)", [c](const httplib::Request& req, httplib::Response& res) {
    site::DeviceView d;
    if (find_device(*c, req, res, d))
      reply_json(res, 200, device_record_json(d, c->state.max_age(), norv::WallClock::now()));
  });
  r.get(R"(/api/devices/([^/]+)/alarms)", [c](const httplib::Request& req, httplib::Response& res) {
    site::DeviceView d;
    if (find_device(*c, req, res, d))
      reply_json(res, 200, device_alarms_json(d, norv::WallClock::now()));
  });
  add_history_routes(r, ctx);
  add_event_stream_route(r, ctx);
  add_control_route(r, ctx);
}

}  // namespace north::http
