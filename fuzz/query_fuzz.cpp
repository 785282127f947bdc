// Get_Value with arbitrary keys, before any data and after a cached round:
// only the documented refusal (std::out_of_range) may leave it.
//
// Input: [which] [key bytes...]; which bit 0: a cached round first
// (its image from the key bytes, padded), bit 1: the round 70 s old.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/device_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  norvfuzz::Harness h;
  norvfuzz::FuzzDevice& d = h.dev;
  const std::string key(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    norv_538_Data_t image;
    norvfuzz::make_cache_image(data + 1, size - 1, d.data_id, image);
    d.LoadFromCache(reinterpret_cast<const unsigned char*>(&image), sizeof image);
  }
  if (data[0] & 2) d.last_round_time -= boost::posix_time::seconds(70);
  for (const std::string& k : {key, std::string("out_v"), std::string("ac")}) {
    try {
      (void)d.Get_Value(d.data_id, k);
    } catch (const std::out_of_range&) {
    }
  }
  return 0;
}
