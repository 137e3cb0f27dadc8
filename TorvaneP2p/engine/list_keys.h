// The three-way comparison of the sort keys of the client's lists.
#pragma once

template <typename T>
int CompareKey(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
