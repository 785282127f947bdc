// Whole poll sequences: rounds started, answers (good, RTN errors, other
// addresses, cut into pieces), raw line bytes, time-outs, controls, cache
// loads and answers handed straight to process_payload in any poll state,
// in the order the input gives.
//
// Input: [setup] then steps, each [op] [operands...]:
//   setup bit 0 has_ac, bit 1 has_dc, bits 2-3 no_dc_number (-1, 1, 2, 0),
//         bit 4 protocol 0x21, bits 5-6 b_mode (1, 2, 3, 1), bit 7 has_b off
//   op % 8: 0 start a round; 1 an answer frame [kind][cid1][n lo][n hi][info n][piece];
//           2 raw bytes [n][bytes]; 3 time-out; 4 control [code][n][in][cap];
//           5 cache image [1712 bytes]; 6 process_payload [state][n lo][n hi][info n];
//           7 value query [key].
// After every step: the reserved bytes are zero, the data id is the
// device's, nothing outside the sub-records of the groups whose answers were
// decoded changed, and the settings beside the record are as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/device_harness.h"
#include "fuzz/fuzz_input.h"
#include "host/yd1363_frame.h"

namespace {

using norvfuzz::FuzzDevice;
using norvfuzz::Input;

void setup(FuzzDevice& d, uint8_t s) {
  d.has_ac = s & 0x01;
  d.has_dc = s & 0x02;
  static const int kDcNumber[] = {-1, 1, 2, 0};
  d.no_dc_number = kDcNumber[(s >> 2) & 3];
  d.protocol_ver = (s & 0x10) ? 0x21 : 0x20;
  static const int kMode[] = {1, 2, 3, 1};
  d.b_mode = kMode[(s >> 5) & 3];
  d.has_b = !(s & 0x80);
  // Every analog rule switched on, so round completions run them all.
  for (const char* id : norvfuzz::kAnalogRuleIds) d.threshold_levels[id] = 1;
}

// Feeds bytes to the transport in pieces of the given size (0: at once),
// each piece in a heap buffer of exactly its size.
void feed(FuzzDevice& d, const std::vector<unsigned char>& bytes, std::size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    const std::size_t n = std::min(piece, bytes.size() - pos);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n]);
    std::memcpy(buf.get(), bytes.data() + pos, n);
    d.process(buf.get(), static_cast<unsigned int>(n));
  }
}

std::size_t info_length(Input& in) {
  const std::size_t lo = in.u8();
  return lo | ((in.u8() & 0x03u) << 8);
}

void answer_frame(FuzzDevice& d, Input& in) {
  const uint8_t kind = in.u8();
  const uint8_t cid1 = in.u8();
  const std::vector<uint8_t> info = in.bytes(info_length(in));
  // Mostly good answers from this unit; some RTN errors, some from another address.
  const unsigned char rtn = kind < 200 ? 0 : static_cast<unsigned char>(kind & 0x07);
  const unsigned char adr = (kind & 0xF0) == 0xC0 ? static_cast<unsigned char>(d.address + 1) : d.address;
  feed(d, yd1363::encode_frame(d.protocol_ver, adr, cid1, rtn, info.data(), info.size()), in.u8());
}

void control(FuzzDevice& d, Input& in) {
  const uint8_t sel = in.u8();
  static const int kCodes[] = {300, 310, 320, 0, 1, -1};
  const int code = sel < 6 * 40 ? kCodes[sel % 6] : static_cast<int>(in.i32());
  const std::vector<uint8_t> input = in.short_run();
  const int cap = in.u8() % 9;
  std::unique_ptr<unsigned char[]> out(cap ? new unsigned char[cap] : nullptr);
  std::unique_ptr<unsigned char[]> inbuf(input.empty() ? nullptr : new unsigned char[input.size()]);
  if (!input.empty()) std::memcpy(inbuf.get(), input.data(), input.size());
  int out_len = 0;
  const int r = d.DeviceIoControl(code, inbuf.get(), static_cast<int>(input.size()), out.get(), cap,
                                  out_len);
  if (r != 0 && r != -1) norvfuzz::violation("control result other than 0 or -1");
  if (out_len < 0 || out_len > cap) norvfuzz::violation("control output beyond its capacity");
}

void cache_load(FuzzDevice& d, Input& in) {
  const std::vector<uint8_t> bytes = in.bytes(kNorvRecordSize);
  norv_538_Data_t image;
  norvfuzz::make_cache_image(bytes.data(), bytes.size(), d.data_id, image);
  if (!d.LoadFromCache(reinterpret_cast<const unsigned char*>(&image), sizeof image))
    norvfuzz::violation("a whole image was refused");
  // The record is the image, but for the stamp of the round it completed.
  std::memcpy(image.round_time, d.record.round_time, sizeof image.round_time);
  if (std::memcmp(&image, &d.record, sizeof image) != 0)
    norvfuzz::violation("the record is not the cached image");
}

void direct_payload(FuzzDevice& d, Input& in) {
  static const int kStates[] = {0, 1, 2, 4, 5, 6, 7, 8, 10, 300, 310};
  d.cmd_state = kStates[in.u8() % 11];
  const std::vector<uint8_t> info = in.bytes(info_length(in));
  // Laid out as the transport hands an answer over.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[6 + info.size()]);
  const std::size_t lenid = 2 * info.size();
  buf[0] = d.protocol_ver;
  buf[1] = d.address;
  buf[2] = 0x40;
  buf[3] = 0;
  buf[4] = static_cast<unsigned char>(lenid & 0xFF);
  buf[5] = static_cast<unsigned char>(lenid >> 8);
  if (!info.empty()) std::memcpy(buf.get() + 6, info.data(), info.size());
  d.answer = buf.get();
  d.process_payload();
  d.answer = nullptr;
}

void query(FuzzDevice& d, Input& in) {
  const uint8_t k = in.u8();
  const std::string key = k % 3 == 0 ? "out_v" : k % 3 == 1 ? "ac" : in.text(in.u8() % 8);
  try {
    (void)d.Get_Value(d.data_id, key);
  } catch (const std::out_of_range&) {
    // The documented refusals.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  norvfuzz::Harness h;
  FuzzDevice& d = h.dev;
  setup(d, in.u8());
  const norvfuzz::Settings settings(d);
  norv_538_Data_t before;
  for (int steps = 0; !in.empty() && steps < 512; ++steps) {
    std::memcpy(static_cast<void*>(&before), &d.record, sizeof before);
    d.groups = 0;
    bool cached = false;
    switch (in.u8() % 8) {
      case 0:
        d.open_gate();
        d.RefreshStatus();
        break;
      case 1:
        answer_frame(d, in);
        break;
      case 2: {
        const std::vector<uint8_t> raw = in.short_run();
        feed(d, raw, 0);
        break;
      }
      case 3:
        d.time_out();
        break;
      case 4:
        control(d, in);
        break;
      case 5:
        cache_load(d, in);
        cached = true;
        break;
      case 6:
        direct_payload(d, in);
        break;
      default:
        query(d, in);
        break;
    }
    h.drain();
    norvfuzz::check_reserved(d.record, d.data_id);
    if (!cached) norvfuzz::check_changes(before, d.record, d.groups);
    if (!(norvfuzz::Settings(d) == settings)) norvfuzz::violation("a setting beside the record changed");
  }
  return 0;
}
