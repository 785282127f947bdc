/*
 * Fills a cpp-httplib response with a JSON text and a closing newline; reply_error() builds its
 * object with error_json() and sends it through reply_json(), so errors carry the same headers.
 */
#include "north/http/reply.h"

#include "common/json_out.h"

namespace north::http {

void reply_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body + "\n", "application/json; charset=utf-8");
}

std::string error_json(int status, const std::string& message) {
  return "{\"error\":" + norv::json_string(message) + ",\"status\":" + std::to_string(status) +
         "}";
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, error_json(status, message));
}

}  // namespace north::http
