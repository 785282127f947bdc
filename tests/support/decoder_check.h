#pragma once
// Runs a decoder of a norv_538 against an AnswerMap: the whole answer, every
// shorter prefix, longer input and negative lengths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "device/norv_538.h"
#include "tests/support/answer_map.h"
#include "tests/support/device_rig.h"

namespace norvtest {

using Driver = pmbuspower_538<norv_538_Data_t, 5535>;
using Decoder = int (Driver::*)(const unsigned char*, int);

// Hands the decoder a heap copy of exactly the first n bytes of the answer,
// so that the address sanitizer catches any read at or beyond them.
inline int decode_exact(norv_538& dev, Decoder d, const Bytes& b, int n) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[static_cast<std::size_t>(n)]);
  if (n > 0) std::memcpy(buf.get(), b.data(), static_cast<std::size_t>(n));
  return (dev.*d)(buf.get(), n);
}

// "" when equal, else the first differing offsets with both values.
inline std::string image_diff(const Image& want, const Image& got) {
  std::ostringstream os;
  int shown = 0;
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] == got[i]) continue;
    if (shown++ == 6) {
      os << " ...";
      break;
    }
    os << " @" << i << " want " << int(want[i]) << " got " << int(got[i]);
  }
  if (want.size() != got.size()) os << " size " << want.size() << " vs " << got.size();
  return os.str();
}

// The answer's bytes as hex, for failure messages.
inline std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (unsigned char c : b.v) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// From the record image `before`:
// - the whole answer (len = its size) consumes `want` bytes (the map's size
//   when want is -2) and leaves exactly the map's stores;
// - with trailing bytes beyond it, the same;
// - every shorter length L gives -1 and leaves exactly the stores whose
//   source lies within the first L bytes;
// - a negative length gives -1 and changes nothing.
// Stops at the first failing length. The decoders' lines are swallowed.
inline void check_answer(norv_538& dev, Decoder d, const AnswerMap& m, const Image& before,
                         int want = -2) {
  SCOPED_TRACE("answer " + hex(m.bytes));
  if (want == -2) want = m.size();
  StdoutCapture quiet;

  set_image(dev.record, before);
  EXPECT_EQ(want, decode_exact(dev, d, m.bytes, m.size())) << "whole answer";
  EXPECT_EQ("", image_diff(m.expect(before), image_of(dev.record))) << "whole answer";

  Bytes longer = m.bytes;
  longer.fill(5, 0x01);
  set_image(dev.record, before);
  EXPECT_EQ(want, decode_exact(dev, d, longer, longer.size())) << "with trailing bytes";
  EXPECT_EQ("", image_diff(m.expect(before), image_of(dev.record))) << "with trailing bytes";

  for (int len : {-1, INT_MIN}) {
    set_image(dev.record, before);
    EXPECT_EQ(-1, (dev.*d)(m.bytes.data(), len)) << "len " << len;
    EXPECT_EQ("", image_diff(before, image_of(dev.record))) << "len " << len;
  }

  for (int L = 0; L < m.size(); ++L) {
    set_image(dev.record, before);
    const int r = decode_exact(dev, d, m.bytes, L);
    EXPECT_EQ(-1, r) << "short answer, len " << L;
    EXPECT_EQ("", image_diff(m.expect(before, L), image_of(dev.record))) << "short answer, len " << L;
    if (::testing::Test::HasFailure()) break;
  }
}

// A record image with every byte b: a stored zero or a field left alone
// stands out against it.
inline Image filled_image(unsigned b) { return Image(sizeof(norv_538_Data_t), static_cast<unsigned char>(b)); }

}  // namespace norvtest
