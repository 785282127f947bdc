// AC distribution decoders (0x40 group).
#pragma once
#include <cstdio>
#include <iostream>
#include <type_traits>

#include "device/answer_reader.h"

// Analog values: n channel blocks (phase voltages, frequency, user-defined
// values), then three values of the distribution as a whole. The record has
// room for the first two channels; blocks beyond them are printed and stepped
// over (their own user-defined count taken into account) so that the three
// values after them are still read. The count is kept as received.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_41(const unsigned char* data, int len) {
  using Channel = std::remove_reference_t<decltype(this->record.acChannel[0])>;
  constexpr int kEntries = static_cast<int>(std::extent<decltype(Data::acChannel)>::value);
  auto& rec = this->record;
  norv::AnswerReader r(data, len);

  uint8_t n = 0;
  if (!r.u8(n)) return -1;
  rec.acDist.channel_count = n;
  std::cout << "parse40_41 channel_count is " << static_cast<int>(n) << std::endl;

  for (int k = 0; k < n; ++k) {
    const bool kept = k < kEntries;
    const unsigned char* pa = r.take4();
    if (!pa) return -1;
    float a_shown = 0.0f;
    if (kept) {
      Channel& ch = rec.acChannel[k];
      if (norv::is_invalid_marker(pa))
        ch.a.set(0.0f);
      else
        ch.a.set_bytes(pa);
      a_shown = ch.a.get();
    } else {
      norv::le_f32 a;
      a.set_bytes(pa);
      a_shown = norv::is_invalid_marker(pa) ? 0.0f : a.get();
    }
    std::printf("a %x %x %x %x\n", pa[0], pa[1], pa[2], pa[3]);
    std::cout << "parse40_41 acChannel.a is " << a_shown << std::endl;

    if (kept) {
      Channel& ch = rec.acChannel[k];
      if (!r.value(ch.b, 0.0f) || !r.value(ch.c, 0.0f) || !r.value(ch.f, 0.0f)) return -1;
    } else {
      r.skip(12);
    }

    uint8_t u = 0;
    if (!r.u8(u)) return -1;
    if (kept) rec.acChannel[k].p40_41_count = u;
    if (u != Channel::P40_41_SIZE()) {
      std::cout << "acChannel.p40_41_count " << static_cast<int>(u) << std::endl;
      r.skip(4LL * u);
    } else if (kept) {
      if constexpr (Channel::P40_41_SIZE() > 0) {
        for (int i = 0; i < u; ++i)
          if (!r.value(rec.acChannel[k].p40_41[i], -0.1f)) return -1;
      }
    } else {
      r.skip(4LL * u);
    }
  }

  for (int i = 0; i < 3; ++i)
    if (!r.value(rec.acDist.tail[i], -0.1f)) return -1;
  return r.result();
}

// Switch status: S switch-status bytes, then U user-defined bytes.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_43(const unsigned char* data, int len) {
  auto& ac = this->record.acDist;
  norv::AnswerReader r(data, len);

  uint8_t s = 0;
  if (!r.u8(s)) return -1;
  ac.airlock_count = s;
  if (s > ac.AIRLOCK_MAX()) return -1;
  if (!r.bytes(ac.airlock, s)) return -1;

  uint8_t u = 0;
  if (!r.u8(u)) return -1;
  ac.p40_43_count = u;
  if (u != ac.P40_43_SIZE()) {
    // Only stepped over; an answer too short for them is still refused.
    r.skip(u);
    return r.result();
  }
  if (!r.bytes(ac.p40_43, u)) return -1;
  return r.result();
}

// Alarm status: a channel count that is only printed, then always two
// channel blocks (four alarm bytes, a run that is stepped over, user-defined
// alarm bytes), then three alarm bytes of the distribution.
template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_44(const unsigned char* data, int len) {
  using Channel = std::remove_reference_t<decltype(this->record.acChannel[0])>;
  static_assert(std::extent<decltype(Data::acChannel)>::value >= 2,
                "the AC alarm answer carries two channel blocks");
  auto& rec = this->record;
  norv::AnswerReader r(data, len);

  uint8_t count = 0;
  if (!r.u8(count)) return -1;
  std::cout << "channel is " << static_cast<int>(count) << std::endl;

  for (int k = 0; k < 2; ++k) {
    Channel& ch = rec.acChannel[k];
    if (!r.bytes(ch.alarm, 4)) return -1;
    uint8_t x = 0;
    if (!r.u8(x)) return -1;
    r.skip(x);
    uint8_t u = 0;
    if (!r.u8(u)) return -1;
    ch.p40_44_count = u;
    if (u != Channel::p40_44_SIZE())
      r.skip(u);
    else if (!r.bytes(ch.p40_44, u))
      return -1;
  }

  if (!r.bytes(rec.acDist.tail_alarm, 3)) return -1;
  return r.result();
}
