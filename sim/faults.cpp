#include "sim/faults.h"

#include <algorithm>

namespace norvsim {

std::vector<uint8_t> Reply::joined() const {
  std::vector<uint8_t> out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

FaultInjector::FaultInjector(std::vector<Fault> faults, uint32_t seed)
    : faults_(std::move(faults)), fired_(faults_.size(), 0), rng_(seed) {}

const Fault* FaultInjector::choose(int cid1, int cid2, int round) {
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (f.cid1 >= 0 && f.cid1 != cid1) continue;
    if (f.cid2 >= 0 && f.cid2 != cid2) continue;
    if (round < f.from_round) continue;
    if (f.count > 0 && fired_[i] >= f.count) continue;
    if (f.rate < 1.0) {
      // mt19937's output is fixed by the standard, so a seed gives the same
      // faults on every machine.
      const double draw = static_cast<double>(rng_()) / 4294967296.0;
      if (draw >= f.rate) continue;
    }
    ++fired_[i];
    return &f;
  }
  return nullptr;
}

Reply FaultInjector::shape(const Fault* f, const std::vector<uint8_t>& frame) {
  Reply r;
  if (f == nullptr || frame.size() < 3) {
    r.pieces.push_back(Piece{0, frame});
    return r;
  }
  switch (f->kind) {
    case FaultKind::NoAnswer:
    case FaultKind::Rtn:
      r.pieces.push_back(Piece{0, frame});
      break;
    case FaultKind::BadChecksum: {
      // Change the last CHKSUM digit (just before EOI) to another hex digit.
      std::vector<uint8_t> b = frame;
      uint8_t& d = b[b.size() - 2];
      d = d == '0' ? '1' : '0';
      r.pieces.push_back(Piece{0, b});
      break;
    }
    case FaultKind::Truncated: {
      // A prefix of the frame; never its EOI, which is its last byte.
      std::size_t keep = frame.size() * static_cast<std::size_t>(f->keep_percent) / 100;
      keep = std::max<std::size_t>(1, std::min(keep, frame.size() - 1));
      r.pieces.push_back(Piece{0, std::vector<uint8_t>(frame.begin(), frame.begin() + keep)});
      break;
    }
    case FaultKind::Noise: {
      // Random bytes other than SOI, so the frame that follows starts cleanly.
      std::vector<uint8_t> b;
      for (int i = 0; i < f->noise_bytes; ++i) {
        uint8_t x = static_cast<uint8_t>(rng_() & 0xFF);
        if (x == 0x7E) x = 0x00;
        b.push_back(x);
      }
      b.insert(b.end(), frame.begin(), frame.end());
      r.pieces.push_back(Piece{0, b});
      break;
    }
    case FaultKind::Split: {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(f->pieces), frame.size());
      std::size_t start = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = frame.size() * (i + 1) / n;
        r.pieces.push_back(Piece{i == 0 ? 0 : f->gap_ms,
                                 std::vector<uint8_t>(frame.begin() + start, frame.begin() + end)});
        start = end;
      }
      break;
    }
  }
  return r;
}

}  // namespace norvsim
