// Arbitrary text as a device's configuration file, read as smd-host reads
// --config (site::parse_config_text: a refusal is one line), then through
// the host's Init (threshold lists, then InitSetting) and InitSetting again on
// the configured device, then a round completed from a cached image so the
// alarm rules run with whatever the configuration switched on. Nothing may
// throw into the host.
//
// Input: [data id byte] [configuration text...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "fuzz/device_harness.h"
#include "site/config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned int id = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json::Value config;
  std::string err;
  if (!site::parse_config_text(text, "fuzz.json", config, err)) {
    if (err.empty() || err.find('\n') != std::string::npos) {
      std::fprintf(stderr, "refusal not one line: [%s]\n", err.c_str());
      std::abort();
    }
    return 0;
  }

  norvfuzz::Harness h;
  norvfuzz::FuzzDevice& d = h.dev;
  d.Init(h.controller, id, config);
  d.InitSetting(config);
  norvfuzz::check_reserved(d.record, id);

  d.open_gate();
  d.RefreshStatus();
  h.drain();
  norv_538_Data_t image;
  const uint8_t none = 0;
  norvfuzz::make_cache_image(&none, 0, id, image);
  // Every AC phase and the DC voltage in range, so the rules see a live system.
  for (auto& ch : image.acChannel) {
    ch.a.set(230.0f);
    ch.b.set(231.0f);
    ch.c.set(229.0f);
    ch.f.set(50.0f);
  }
  image.acDist.channel_count = 2;
  image.rc_channel_count = 3;
  image.dcDist.dc_v.set(53.5f);
  d.LoadFromCache(reinterpret_cast<const unsigned char*>(&image), sizeof image);
  norvfuzz::check_reserved(d.record, id);
  return 0;
}
