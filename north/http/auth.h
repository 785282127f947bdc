#pragma once
// The bearer token that lets a client carry out remote controls.
#include <string>

namespace north::http {

// Whether a and b are equal, in a time that depends only on the length of
// expected (not on where the first difference is).
bool same_token(const std::string& given, const std::string& expected);

// The token of an "Authorization: Bearer TOKEN" header value; false when
// the header is not of that form.
bool bearer_token(const std::string& header, std::string& token);

}  // namespace north::http
