// DeviceIoControl with arbitrary codes, inputs and output capacities, on a
// device with and without a command in flight. The input and the output
// each lie in a heap buffer of exactly their size, so the address sanitizer
// sees any access beyond them; the result must be 0 or -1 and the reported
// output length within the capacity.
//
// Input: [code selector] [code (4 bytes)] [capacity] [flags] [input bytes...]
//   selector % 5: 300, 310, 320, the given code, the given code as result
//   query; flags bit 0: a poll command in flight first; bit 1: no output
//   buffer at all; bit 2: no input pointer; bit 3: a negative input length.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/device_harness.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvfuzz::Input in(data, size);
  const uint8_t sel = in.u8();
  const int given = in.i32();
  static const int kCodes[] = {300, 310, 320};
  const int code = sel % 5 < 3 ? kCodes[sel % 5] : given;
  const int cap = in.u8() % 17;
  const uint8_t flags = in.u8();
  const std::vector<uint8_t> input = in.rest();

  norvfuzz::Harness h;
  norvfuzz::FuzzDevice& d = h.dev;
  if (flags & 1) {
    d.open_gate();
    d.RefreshStatus();
  }
  const norvfuzz::Settings settings(d);
  norv_538_Data_t before;
  std::memcpy(static_cast<void*>(&before), &d.record, sizeof before);

  std::unique_ptr<unsigned char[]> inbuf(input.empty() ? nullptr : new unsigned char[input.size()]);
  if (!input.empty()) std::memcpy(inbuf.get(), input.data(), input.size());
  std::unique_ptr<unsigned char[]> out((flags & 2) || cap == 0 ? nullptr : new unsigned char[cap]);
  const void* in_ptr = (flags & 4) ? nullptr : inbuf.get();
  const int in_len = (flags & 8) ? -static_cast<int>(input.size()) - 1 : static_cast<int>(input.size());
  int out_len = 0;
  const int r = d.DeviceIoControl(code, in_ptr, in_len, out.get(), cap, out_len);
  if (r != 0 && r != -1) norvfuzz::violation("control result other than 0 or -1");
  if (out_len < 0 || out_len > cap || (!out && out_len != 0))
    norvfuzz::violation("control output beyond its capacity");
  // The result query after it, as the host asks.
  int q_len = 0;
  int32_t q = 0;
  d.DeviceIoControl(0, nullptr, 0, &q, sizeof q, q_len);
  if (q_len != 4 || (q != -1 && q != 1)) norvfuzz::violation("result query");

  h.drain();
  norvfuzz::check_reserved(d.record, d.data_id);
  norvfuzz::check_changes(before, d.record, 0);
  if (!(norvfuzz::Settings(d) == settings)) norvfuzz::violation("a setting beside the record changed");
  return 0;
}
