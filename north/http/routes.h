#pragma once
// Every route of the site host's HTTP server, in one place. Each part of the
// server has a function that adds its own routes to the table; this file
// calls them all.
#include "north/http/context.h"
#include "north/http/router.h"

namespace north::http {

// The JSON API under /api/ (north/http/api_routes.cpp).
void add_api_routes(Router& r, ServerContext& ctx);

// All routes of the server.
void register_routes(Router& r, ServerContext& ctx);

}  // namespace north::http
