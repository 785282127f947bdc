#pragma once
// How the server answers: JSON bodies, and errors as JSON with one clear
// message, so a client never has to read an HTML error page.
#include <string>

#include <httplib.h>

namespace north::http {

// A JSON answer (body is a JSON text), not to be cached.
void reply_json(httplib::Response& res, int status, const std::string& body);

// {"error":MESSAGE,"status":STATUS}
std::string error_json(int status, const std::string& message);
void reply_error(httplib::Response& res, int status, const std::string& message);

}  // namespace north::http
