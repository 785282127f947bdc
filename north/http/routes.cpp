#include "north/http/routes.h"

#include "north/web/web_routes.h"

namespace north::http {

void register_routes(Router& r, ServerContext& ctx) {
  // GET /api/...: the site, its devices, records, alarms, history, the
  // live stream; POST /api/devices/NAME/control.
  add_api_routes(r, ctx);

  // GET /metrics: the Prometheus page.
  add_metrics_route(r, ctx);

  // GET / and the page's assets: north/web/ adds its routes here.
  north::web::add_web_routes(r);
}

}  // namespace north::http
