// GET /metrics: the site's Prometheus page, from a copy of the site's state
// taken for each scrape.
#include "north/http/routes.h"
#include "north/metrics/metrics_text.h"

namespace north::http {

void add_metrics_route(Router& r, ServerContext& ctx) {
  ServerContext* c = &ctx;
  r.get("/metrics", [c](const httplib::Request&, httplib::Response& res) {
    const std::string page = metrics_text(c->state.snapshot());
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, kMetricsContentType);
  });
}

}  // namespace north::http
