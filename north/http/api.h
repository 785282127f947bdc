#pragma once
// The parts of the JSON API, each in a file of its own.
#include <string>

#include "north/http/context.h"
#include "north/http/router.h"

namespace north::http {

// The device NAME of a path /api/devices/NAME/... (the first group), copied
// from the site's state; false (404 already answered) when there is none.
bool find_device(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
                 site::DeviceView& out);

// GET /api/devices/NAME/history (history_route.cpp), GET /api/fields.
void add_history_routes(Router& r, ServerContext& ctx);
// GET /api/events (event_stream.cpp).
void add_event_stream_route(Router& r, ServerContext& ctx);
// POST /api/devices/NAME/control (control_route.cpp).
void add_control_route(Router& r, ServerContext& ctx);

}  // namespace north::http
