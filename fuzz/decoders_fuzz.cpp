// Feeds arbitrary bytes to the answer decoders of a norv_538.
//
// Input: [selector] [setup] [answer bytes...]
//   selector % 10  picks the decoder;
//   selector / 10  is how many bytes short of the answer the length is (the
//                  length may go negative);
//   setup          is the record's module count before decoding (the status
//                  and alarm answers of the rectifiers follow it) and, as a
//                  signed byte, the DC current factor.
// The decoder gets a heap copy of exactly the answer bytes, once with the
// full length and once with the shortened one, so the address sanitizer
// sees any read beyond them. A result outside -1..len or a write into a
// reserved range of the record aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/norv_538.h"

namespace {

using Driver = pmbuspower_538<norv_538_Data_t, 5535>;
using Decoder = int (Driver::*)(const unsigned char*, int);

const Decoder kDecoders[] = {
    &Driver::parse40_41, &Driver::parse40_43, &Driver::parse40_44,   &Driver::parse41_41,
    &Driver::parse41_43, &Driver::parse41_44, &Driver::parse42_41,   &Driver::parse42_41_2,
    &Driver::parse42_44, &Driver::parse42_44_2,
};
constexpr int kDecoderCount = sizeof kDecoders / sizeof kDecoders[0];

bool all_zero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Bytes of the record that no decoder may write.
void check_untouched(const norv_538_Data_t& r) {
  const bool ok = r.data_id.get() == 0 && all_zero(r.reserved0, sizeof r.reserved0) &&
                  all_zero(r.reserved1, sizeof r.reserved1) &&
                  all_zero(r.reserved2, sizeof r.reserved2) &&
                  all_zero(r.reserved3, sizeof r.reserved3) &&
                  all_zero(r.round_time, sizeof r.round_time) &&
                  all_zero(r.reserved4, sizeof r.reserved4) &&
                  all_zero(r.reserved5, sizeof r.reserved5);
  if (!ok) std::abort();
}

void run(Decoder d, unsigned char setup, const uint8_t* bytes, std::size_t n, int len) {
  norv_538 dev;
  dev.record.rc_channel_count = setup;
  dev.dc_i_adjust = static_cast<signed char>(setup);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[n]);
  if (n) std::memcpy(buf.get(), bytes, n);
  const int r = (dev.*d)(buf.get(), len);
  if (r < -1 || r > (len < 0 ? -1 : len)) std::abort();
  check_untouched(dev.record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned selector = data[0];
  const Decoder d = kDecoders[selector % kDecoderCount];
  const int cut = static_cast<int>(selector / kDecoderCount);
  const unsigned char setup = data[1];
  const uint8_t* answer = data + 2;
  // Answers longer than the transport's information field are not of interest.
  const std::size_t n = size - 2 > 4096 ? 4096 : size - 2;
  const int full = static_cast<int>(n);
  run(d, setup, answer, n, full);
  run(d, setup, answer, n, full - cut);
  return 0;
}
