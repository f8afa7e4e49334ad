/*
 * Fills a window from four pieces of one raised-cosine curve, sampling x = 4i / length so that
 * each quarter of the window uses one branch.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/eq_window.h"

#include <cmath>

namespace {

template <typename T>
T Rise(T y) {
  return T(0.5) - T(0.5) * std::cos(y * T(1.271903) * T(M_PI) / T(2));
}

template <typename T>
T WindowAt(T x) {
  if (x < 1) return Rise(x);
  // Rise(1) is about 0.7071, so this branch and the one before meet at x = 1.
  if (x < 2) return std::sqrt(T(1) - Rise(T(2) - x) * Rise(T(2) - x));
  if (x < 3) return std::sqrt(T(1) - Rise(x - T(2)) * Rise(x - T(2)));
  return Rise(T(4) - x);
}

}  // namespace

void FillEqWindow(float* w, int length, bool double_precision) {
  for (int i = 0; i < length; ++i) {
    w[i] = double_precision ? static_cast<float>(WindowAt(4.0 * i / length))
                            : WindowAt(4.0f * static_cast<float>(i) / static_cast<float>(length));
  }
}
