#pragma once
// The web dashboard's files (its page, style, scripts and the charting
// library), compiled into the program at build time so the page works from
// any folder and with no network.
#include <cstddef>
#include <string>
#include <vector>

namespace north {

struct WebAsset {
  const char* path;          // the URL path it is served at: "/", "/assets/dashboard.js"
  const char* content_type;  // "text/html; charset=utf-8", ...
  const unsigned char* data;
  std::size_t size;

  std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

// Every embedded file, the page first.
const std::vector<WebAsset>& web_assets();

// The asset served at a URL path ("/" and "/index.html" are the page), or
// nullptr when there is none. Only exact paths are served: a query string
// must be taken off first, and nothing is looked up on disk.
const WebAsset* web_asset(const std::string& path);

}  // namespace north
