// DC distribution decoders (0x42 group), one code for both DC units.
#pragma once
#include <algorithm>
#include <cstdio>

#include "device/answer_reader.h"

// One DC unit's part of the analog answer: voltage, current (scaled by
// dc_i_adjust), then the value groups M, N and the user-defined group P.
template <typename Data, unsigned int DataIdV>
template <typename Dc>
int pmbuspower_538<Data, DataIdV>::parse_dc_analog(Dc& dc, const unsigned char* data, int len) {
  norv::AnswerReader r(data, len);

  if (!r.copy(dc.dc_v)) return -1;
  if (!r.copy(dc.dc_i)) return -1;
  // The factor 1 leaves the received bytes exactly as they came.
  if (this->dc_i_adjust != 1) dc.dc_i.set(dc.dc_i.get() * static_cast<float>(this->dc_i_adjust));
  std::printf("parse42_41 %f %f\n", static_cast<double>(dc.dc_v.get()),
              static_cast<double>(dc.dc_i.get()));

  uint8_t m = 0;
  if (!r.u8(m)) return -1;
  dc.m_count = m;
  if (m > Dc::M_SIZE()) {
    r.skip(4LL * m);
  } else {
    for (int i = 0; i < m; ++i)
      if (!r.copy(dc.m[i])) return -1;
  }

  uint8_t n = 0;
  if (!r.u8(n)) return -1;
  dc.n_count = n;
  if (n > Dc::N_SIZE()) {
    r.skip(4LL * n);
  } else {
    for (int i = 0; i < n; ++i)
      if (!r.copy(dc.n[i])) return -1;
  }

  uint8_t p = 0;
  if (!r.u8(p)) return -1;
  dc.p_count = p;
  // More user-defined values than the record holds end the decoding: the
  // rest of the answer is taken as consumed.
  if (p > Dc::P_SIZE()) return len;
  for (int i = 0; i < p; ++i)
    if (!r.value(dc.p[i], -0.1f)) return -1;
  return r.result();
}

// One DC unit's part of the alarm answer: the alarm byte, then the groups A
// and B, of which the first bytes up to the record's capacity are kept.
template <typename Data, unsigned int DataIdV>
template <typename Dc>
int pmbuspower_538<Data, DataIdV>::parse_dc_alarm(Dc& dc, const unsigned char* data, int len) {
  norv::AnswerReader r(data, len);

  if (!r.u8(dc.alarm)) return -1;

  uint8_t a = 0;
  if (!r.u8(a)) return -1;
  dc.alert_m_count = a;
  const int a_kept = std::min<int>(a, Dc::ALERT_M_SIZE());
  if (!r.bytes(dc.alert_m, a_kept)) return -1;
  r.skip(a - a_kept);

  uint8_t b = 0;
  if (!r.u8(b)) return -1;
  dc.alert_p_count = b;
  const int b_kept = std::min<int>(b, Dc::ALERT_P_SIZE());
  if (!r.bytes(dc.alert_p, b_kept)) return -1;
  r.skip(b - b_kept);
  return r.result();
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_41(const unsigned char* data, int len) {
  return parse_dc_analog(this->record.dcDist, data, len);
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_41_2(const unsigned char* data, int len) {
  return parse_dc_analog(this->record.dcDist2, data, len);
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_44(const unsigned char* data, int len) {
  return parse_dc_alarm(this->record.dcDist, data, len);
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_44_2(const unsigned char* data, int len) {
  return parse_dc_alarm(this->record.dcDist2, data, len);
}
