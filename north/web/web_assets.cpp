/*
 * Looks up an embedded asset by exact URL path, with "/index.html" standing for "/".
 */
#include "north/web/web_assets.h"

namespace north {

const WebAsset* web_asset(const std::string& path) {
  // The conditional yields a temporary string, which this const reference keeps alive until
  // return.
  const std::string& want = path == "/index.html" ? std::string("/") : path;
  for (const WebAsset& a : web_assets())
    if (want == a.path) return &a;
  return nullptr;
}

}  // namespace north
