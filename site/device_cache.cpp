// A device's cache file (the site file's cache_dir, a single-device run's
// --cache): every published record is written to it, and at start the
// cached record, when it is the device's and no older than cache_max_age,
// is given to the device and shown until the first round replaces it.
#include <ctime>

#include "record/record_fields.h"
#include "site/device_slot.h"
#include "site/local_outputs.h"
#include "site/storage/cache_file.h"
#include "site/storage/event_log.h"

namespace site {

void save_to_cache(DeviceSlot& s, const unsigned char* data, unsigned int len) {
  std::string err;
  if (!site::save_cache(s.cache_path, data, len, s.cfg.data_id, s.dev->DeviceType(),
                        std::time(nullptr), err)) {
    if (!s.cache_failed) s.out.note(&s, err);
    s.cache_failed = true;
    s.out.event(s, site::events::error("cache", err));
  } else {
    s.cache_failed = false;
  }
}

void load_from_cache(DeviceSlot& s, int max_age) {
  if (s.cache_path.empty()) return;
  site::CacheExpect expect;
  expect.data_id = s.cfg.data_id;
  expect.device_type = s.dev->DeviceType();
  expect.now = std::time(nullptr);
  expect.max_age = max_age;
  site::CacheContents c;
  long long size = 0;
  std::string why;
  bool damaged = false;
  const site::CacheLoad r =
      site::open_cache(s.cache_path, kNorvRecordSize, expect, c, size, why, &damaged);
  if (r == site::CacheLoad::Missing) return;
  if (r == site::CacheLoad::Refused) {
    // A damaged file is kept beside the cache for a look, not overwritten.
    std::string err;
    if (damaged) why += site::set_cache_aside(s.cache_path, err)
                            ? "; moved aside to " + s.cache_path + ".bad"
                            : " (" + err + ")";
    s.out.note(&s, why + "; starting without it");
    s.out.event(s, site::events::cache(s.cache_path, size, false, why));
    return;
  }
  s.loading_cache = true;
  bool loaded = false;
  try {
    loaded = s.dev->LoadFromCache(c.image);
  } catch (const std::exception& e) {
    s.out.note(&s, std::string("the device failed on the cached record: ") + e.what());
  }
  s.loading_cache = false;
  s.out.event(s, site::events::cache(s.cache_path, size, loaded, loaded ? "" : "refused by the device"));
  if (!loaded) {
    s.out.note(&s, "cache " + s.cache_path + " (" + std::to_string(size) +
                       " bytes) was refused by the device; starting without it");
    return;
  }
  // The cached record is shown until the first round replaces it.
  s.status.round = 0;
  s.status.link = s.link.status(site::Moment::now());
  s.status.active = s.alarms.active();
  if (HostView* view = s.out.view()) view->round(s.index, s.cfg.name, s.status, s.health.health());
  site::RoundStatus next;
  next.record = s.status.record;
  next.data_id = s.status.data_id;
  s.status = next;
}

}  // namespace site
