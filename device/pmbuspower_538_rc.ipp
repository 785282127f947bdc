// Rectifier decoders (0x41 group). They are handed the answer from its data
// flag on, which they step over.
#pragma once
#include <cstdio>
#include <type_traits>

#include "device/answer_reader.h"

// Analog values: a group value, the module count N, then N module blocks
// (value, user-defined values). The record has room for 40 modules; blocks
// beyond them are stepped over with their own user-defined count, and N is
// kept as received.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_41(const unsigned char* data, int len) {
  using Module = std::remove_reference_t<decltype(this->record.rcChannel[0])>;
  constexpr int kEntries = static_cast<int>(std::extent<decltype(Data::rcChannel)>::value);
  auto& rec = this->record;
  norv::AnswerReader r(data, len);

  r.skip(1);  // data flag
  if (!r.copy(rec.rc_common)) return -1;
  uint8_t n = 0;
  if (!r.u8(n)) return -1;
  rec.rc_channel_count = n;
  std::printf("parse 41_41 channel is %d\n", static_cast<int>(n));

  for (int j = 0; j < n; ++j) {
    if (j >= kEntries) {
      r.skip(4);
      uint8_t u = 0;
      if (!r.u8(u)) return -1;
      r.skip(4LL * u);
      continue;
    }
    Module& m = rec.rcChannel[j];
    if (!r.copy(m.value)) return -1;
    uint8_t u = 0;
    if (!r.u8(u)) return -1;
    m.p41_41_count = u;
    if (u != Module::P41_41_SIZE()) {
      r.skip(4LL * u);
      continue;
    }
    // Four equal bytes stand for no value; four zero bytes are 0.0 anyway.
    for (int i = 0; i < u; ++i)
      if (!r.value(m.p41_41[i], 0.0f)) return -1;
  }
  return r.result();
}

// Status: as many module blocks as the last analog answer reported (the
// answer's own count byte is stepped over), each three status bytes and
// user-defined status bytes.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_43(const unsigned char* data, int len) {
  using Module = std::remove_reference_t<decltype(this->record.rcChannel[0])>;
  constexpr int kEntries = static_cast<int>(std::extent<decltype(Data::rcChannel)>::value);
  auto& rec = this->record;
  norv::AnswerReader r(data, len);

  r.skip(2);  // data flag, the answer's own module count
  const int count = rec.rc_channel_count;
  for (int j = 0; j < count; ++j) {
    if (j >= kEntries) {
      r.skip(3);
      uint8_t u = 0;
      if (!r.u8(u)) return -1;
      r.skip(u);
      continue;
    }
    Module& m = rec.rcChannel[j];
    if (!r.bytes(m.status, 3)) return -1;
    uint8_t u = 0;
    if (!r.u8(u)) return -1;
    m.p41_43_count = u;
    if (u != Module::P41_43_SIZE())
      r.skip(u);
    else if (!r.bytes(m.p41_43, u))
      return -1;
  }
  return r.result();
}

// Alarm status: as many module blocks as the last analog answer reported,
// each an alarm byte and user-defined alarm bytes.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_44(const unsigned char* data, int len) {
  using Module = std::remove_reference_t<decltype(this->record.rcChannel[0])>;
  constexpr int kEntries = static_cast<int>(std::extent<decltype(Data::rcChannel)>::value);
  auto& rec = this->record;
  norv::AnswerReader r(data, len);

  r.skip(2);  // data flag, the answer's own module count
  const int count = rec.rc_channel_count;
  for (int j = 0; j < count; ++j) {
    if (j >= kEntries) {
      r.skip(1);
      uint8_t u = 0;
      if (!r.u8(u)) return -1;
      r.skip(u);
      continue;
    }
    Module& m = rec.rcChannel[j];
    if (!r.u8(m.alarm)) return -1;
    uint8_t u = 0;
    if (!r.u8(u)) return -1;
    m.p41_44_count = u;
    if (u != Module::P41_44_SIZE())
      r.skip(u);
    else if (!r.bytes(m.p41_44, u))
      return -1;
  }
  return r.result();
}
