#pragma once
// GET / and the dashboard's assets, served from the files compiled into the
// program (north/web/web_assets.h).
#include "north/http/router.h"

namespace north::web {

// The page at "/" and "/index.html", its files under "/assets/".
void add_web_routes(north::http::Router& r);

}  // namespace north::web
