// POST /api/devices/NAME/control: a remote control over HTTP. Only when the
// site file enables controls, only with the bearer token of its token file;
// the control runs through the site host's control desk (one at a time per
// line, between rounds) and is logged there with its origin
// "http CLIENT_ADDR:PORT".
//
// Body: {"code":310,"input":"{\"signal_id\":\"006201\",\"SetValue\":\"53.5\"}"}
// or {"code":300,"hex":"01 02 03 04 05 06 07"}, as smd-host --control and
// --control-hex take them.
#include <chrono>
#include <memory>

#include <json/json.h>

#include "north/http/api.h"
#include "north/http/auth.h"
#include "north/http/reply.h"
#include "north/json_forms.h"
#include "common/json_out.h"

namespace north::http {

namespace {

// Fills code and input from the body, or returns false with a one-line reason in err for the 400
// answer. The checks go from the whole text to its parts, so the first fault found is the one
// reported. With neither "input" nor "hex" the control is still accepted, with an empty input.
bool parse_body(const std::string& body, int& code, std::string& input, std::string& err) {
  Json::CharReaderBuilder b;
  // Strict mode refuses comments, repeated keys and text after the value, so a "code" given twice
  // is an error and not a silent choice of one.
  Json::CharReaderBuilder::strictMode(&b.settings_);
  b["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string why;
  if (body.empty()) {
    err = "the body must be a JSON object such as {\"code\":310,\"input\":\"...\"}";
    return false;
  }
  if (!reader->parse(body.data(), body.data() + body.size(), &v, &why)) {
    // The parser's message can span several lines: trailing breaks are cut, inner ones become
    // blanks.
    err = "the body is not JSON: " + why;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    for (char& c : err)
      if (c == '\n') c = ' ';
    return false;
  }
  if (!v.isObject()) {
    err = "the body must be a JSON object";
    return false;
  }
  for (const std::string& k : v.getMemberNames())
    if (k != "code" && k != "input" && k != "hex") {
      err = "unknown key \"" + k + "\" (known: code, input, hex)";
      return false;
    }
  const Json::Value& c = v["code"];
  // isInt alone would also take a real such as 310.0, hence the test of the stored type; isInt
  // then refuses what does not fit an int, such as 3000000000. A missing "code" reads as null and
  // fails here too.
  if ((c.type() != Json::intValue && c.type() != Json::uintValue) || !c.isInt()) {
    err = "\"code\" must be an integer (the control code, such as 300, 310 or 320)";
    return false;
  }
  code = c.asInt();
  const bool has_input = v.isMember("input"), has_hex = v.isMember("hex");
  if (has_input && has_hex) {
    err = "give either \"input\" (text) or \"hex\" (bytes in hex), not both";
    return false;
  }
  input.clear();
  if (has_input) {
    if (!v["input"].isString()) {
      err = "\"input\" must be a text (for code 310 the request as a JSON text)";
      return false;
    }
    input = v["input"].asString();
  } else if (has_hex) {
    if (!v["hex"].isString() || !norv::parse_hex(v["hex"].asString(), input)) {
      err = "\"hex\" must be a text of hex digit pairs (blanks between bytes allowed)";
      return false;
    }
  }
  return true;
}

// Maps only how the run ended; Done is 200 whatever else the outcome holds, so a client must read
// the body as well.
int status_of(site::ControlStatus s) {
  switch (s) {
    case site::ControlStatus::Done: return 200;
    case site::ControlStatus::UnknownDevice: return 404;
    case site::ControlStatus::Busy: return 503;
    case site::ControlStatus::TimedOut: return 504;
    case site::ControlStatus::Stopped: return 503;
  }
  return 500;
}

// The order of the checks decides what a client learns: 403 when controls are off, 401 without the
// right token, then 404 for the device and 400 for the body. The desk is reached only after all
// four have passed.
void control(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const site::HttpConfig& h = ctx.site.http;
  // Nothing about the device is told before the client is let in.
  if (!h.controls || h.token.empty())
    return reply_error(res, 403, "remote controls are off (the site file's http.controls)");
  std::string token;
  // A request without the header gives an empty value, which bearer_token refuses, so it ends in
  // the same 401 as a wrong token.
  if (!bearer_token(req.get_header_value("Authorization"), token) || !same_token(token, h.token)) {
    res.set_header("WWW-Authenticate", "Bearer realm=\"smd-host\"");
    return reply_error(res, 401, "a valid bearer token is needed for controls");
  }
  site::DeviceView d;
  if (!find_device(ctx, req, res, d)) return;
  site::ControlAsk ask;
  ask.device = d.name;
  std::string err;
  if (!parse_body(req.body, ask.code, ask.input, err)) return reply_error(res, 400, err);
  ask.origin = "http " + req.remote_addr + ":" + std::to_string(req.remote_port);
  const site::ControlOutcome o = ctx.desk.run(ask, std::chrono::seconds(h.control_timeout));
  // Stopped is a 503 as well, but only Busy invites the client to try again.
  if (o.status == site::ControlStatus::Busy) res.set_header("Retry-After", "5");
  reply_json(res, status_of(o.status), control_outcome_json(ask, o));
}

}  // namespace

void add_control_route(Router& r, ServerContext& ctx) {
  ServerContext* c = &ctx;
  r.post(R"(/api/devices/([^/]+)/control)",
         [c](const httplib::Request& req, httplib::Response& res) { control(*c, req, res); });
}

}  // namespace north::http
