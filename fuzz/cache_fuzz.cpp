// A cached record image of arbitrary bytes through LoadFromCache, which
// completes a round and so runs every alarm rule on it (analog rules of the
// chosen alarm mode, the status rules of every channel and module the image
// counts). Images of any other length must be refused without effect.
//
// Input: [setup] [image bytes...]
//   setup bits 0-1 b_mode (1, 2, 3, 0), bit 2 has_ac off, bits 3-5 has_a,
//   has_b, has_c off, bit 6 the image's length as given (else padded to
//   1712 bytes), bit 7 rules at level 0 (off).
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/device_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t s = data[0];
  norvfuzz::Harness h;
  norvfuzz::FuzzDevice& d = h.dev;
  static const int kMode[] = {1, 2, 3, 0};
  d.b_mode = kMode[s & 3];
  d.has_ac = !(s & 0x04);
  d.has_a = !(s & 0x08);
  d.has_b = !(s & 0x10);
  d.has_c = !(s & 0x20);
  for (const char* id : norvfuzz::kAnalogRuleIds) d.threshold_levels[id] = (s & 0x80) ? 0 : 1 + (s & 3);

  const uint8_t* bytes = data + 1;
  const std::size_t n = size - 1;
  if (s & 0x40) {
    // Exactly the bytes given, in a buffer of their size.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(buf.get(), bytes, n);
    norv_538_Data_t before;
    std::memcpy(static_cast<void*>(&before), &d.record, sizeof before);
    const bool taken = d.LoadFromCache(buf.get(), static_cast<int>(n));
    if (taken != (n == kNorvRecordSize)) norvfuzz::violation("image length");
    if (!taken && (d.data_valid || std::memcmp(&before, &d.record, sizeof before) != 0))
      norvfuzz::violation("a refused image changed the device");
    return 0;
  }
  norv_538_Data_t image;
  norvfuzz::make_cache_image(bytes, n, d.data_id, image);
  if (!d.LoadFromCache(reinterpret_cast<const unsigned char*>(&image), sizeof image))
    norvfuzz::violation("a whole image was refused");
  std::memcpy(image.round_time, d.record.round_time, sizeof image.round_time);
  if (std::memcmp(&image, &d.record, sizeof image) != 0)
    norvfuzz::violation("the record is not the cached image");
  return 0;
}
