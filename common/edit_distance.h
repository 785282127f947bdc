#pragma once
// How many single-character edits (insert, delete, replace) turn one word
// into another: for "did you mean" on unknown keys, which are short.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace norv {

inline std::size_t edit_distance(const std::string& a, const std::string& b,
                                 bool ignore_case = false) {
  const auto same = [ignore_case](char x, char y) {
    if (!ignore_case) return x == y;
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace norv
