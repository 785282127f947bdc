#include "north/web/web_routes.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "north/http/reply.h"
#include "north/web/web_assets.h"

namespace north::web {

namespace {

// A strong validator of an asset's bytes, so a browser that has the file
// asks with If-None-Match and gets 304 instead of the file again.
std::string etag_of(const WebAsset& a) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (std::size_t i = 0; i < a.size; ++i) {
    h ^= a.data[i];
    h *= 1099511628211ULL;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

const std::string& etag(const WebAsset& a) {
  static const std::map<const WebAsset*, std::string> all = [] {
    std::map<const WebAsset*, std::string> m;
    for (const WebAsset& x : web_assets()) m[&x] = etag_of(x);
    return m;
  }();
  return all.at(&a);
}

// True when one of the tags of an If-None-Match header is this one.
bool matches(const std::string& header, const std::string& tag) {
  if (header == "*") return true;
  std::size_t at = 0;
  while ((at = header.find(tag, at)) != std::string::npos) {
    const bool start = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',' ||
                       (at >= 2 && header.compare(at - 2, 2, "W/") == 0);
    const std::size_t end = at + tag.size();
    if (start && (end == header.size() || header[end] == ',' || header[end] == ' ')) return true;
    at = end;
  }
  return false;
}

void serve(const httplib::Request& req, httplib::Response& res) {
  const WebAsset* a = web_asset(req.path);
  if (!a) return north::http::reply_error(res, 404, "no page or file " + req.path + " here");
  // The page loads scripts and styles from this server only, and talks
  // only to it.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  // Kept by the browser, but checked with the server before each use: a new
  // build's page is never hidden behind an old one.
  res.set_header("Cache-Control", "no-cache");
  const std::string& tag = etag(*a);
  res.set_header("ETag", tag);
  if (req.has_header("If-None-Match") && matches(req.get_header_value("If-None-Match"), tag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->content_type);
}

}  // namespace

void add_web_routes(north::http::Router& r) {
  r.get(R"(/|/index\.html|/assets/[A-Za-z0-9_.-]+)", serve);
}

}  // namespace north::web
