/*
 * Designs low-pass filters as second-order sections and runs section cascades. fda_lowpass_design
 * works out each analog section and has bilinear turn it into three b and three a values, the
 * layout filterc reads for w = 2. Nothing is stored here: a caller must pass the same history
 * arrays for each block of a stream.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/filter_design.h"

#include <cmath>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {

void bilinear(const float* num, const float* den, float* b, float* a, int n) {
  const int size = n + 1;
  std::vector<double> m(static_cast<size_t>(size * size), 0.0);
  RTC_CHECK(m.size() == static_cast<size_t>(size * size)) << "bilinear";
  auto at = [&](int j, int i) -> double& { return m[static_cast<size_t>(j * size + i)]; };
  // Row 0: binomial coefficients of (1 + z^-1)^n.
  at(0, 0) = 1.0;
  for (int i = 1; i <= n; ++i) at(0, i) = at(0, i - 1) * (n - i + 1) / i;
  // Row j holds the coefficients of (1 - z^-1)^j (1 + z^-1)^(n-j), each derived from the row
  // above. For n = 2 the rows are 1 2 1, 1 0 -1 and 1 -2 1.
  for (int j = 0; j < n; ++j) {
    at(j + 1, 0) = at(j, 0);
    for (int i = 1; i <= n; ++i) at(j + 1, i) = at(j, i) - at(j, i - 1) - at(j + 1, i - 1);
  }
  std::vector<double> bb(static_cast<size_t>(size), 0.0), aa(static_cast<size_t>(size), 0.0);
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n; ++j) {
      bb[i] += num[j] * at(j, i);
      aa[i] += den[j] * at(j, i);
    }
  }
  const double a0 = aa[0];
  for (int i = 0; i <= n; ++i) {
    b[i] = static_cast<float>(bb[i] / a0);
    a[i] = static_cast<float>(aa[i] / a0);
  }
  a[0] = 1.f;
}

void fda_lowpass_design(int N, float* b, float* a, float fp, float fs, float atten_db) {
  if (N < 2) return;
  // The tangent undoes the frequency warping of the bilinear transform; an edge of 0.25 maps to 1.
  const double wp = std::tan(M_PI * fp);
  const double ws = std::tan(M_PI * fs);
  const double g = ws / wp;
  const double c = std::pow(10.0, atten_db / 20.0);
  const double d = std::pow(c + std::sqrt(c * c - 1.0), 1.0 / N);
  // For a positive attenuation d exceeds 1, so sh and sigma are negative, which puts the poles in
  // the stable left half plane.
  const double sh = (1.0 / d - d) / 2.0;
  const double ch = (1.0 / d + d) / 2.0;
  for (int k = 0; k < N / 2; ++k) {
    const double theta = (2 * k + 1) * M_PI / (2.0 * N);
    const double t = ch * std::cos(theta);
    const double u = sh * std::sin(theta);
    const double v = t * t + u * u;
    const double sigma = g * u / v;
    const double p = sigma * sigma + (g * t / v) * (g * t / v);
    const double z = (g / std::cos(theta)) * (g / std::cos(theta));
    // num and den share the constant term p * z, which gives each section unit gain at DC.
    float num[3] = {static_cast<float>(p * z), 0.f, static_cast<float>(p / (wp * wp))};
    float den[3] = {static_cast<float>(p * z), static_cast<float>(-2.0 * sigma * z / wp),
                    static_cast<float>(z / (wp * wp))};
    bilinear(num, den, b + 3 * k, a + 3 * k, 2);
  }
}

void filterc(const float* b, const float* a, int w, int sections, float* data, int count,
             float* x_history, float* y_history) {
  for (int s = 0; s < sections; ++s) {
    const float* bs = b + s * (w + 1);
    const float* as = a + s * (w + 1);
    float* xh = x_history + s * (w + 1);  // xh[k]: input k samples back (k >= 1)
    float* yh = y_history + s * (w + 1);
    for (int n = 0; n < count; ++n) {
      const float x = data[n];
      float y = bs[0] * x;
      for (int k = 1; k <= w; ++k) y += bs[k] * xh[k] - as[k] * yh[k];
      // A NaN fails this comparison too, so it also stops here before entering the history.
      RTC_CHECK(std::fabs(y) <= 1e10f) << "filterc: unstable filter";
      if (std::fabs(y) < 1e-6f) y = 0.f;
      // Shifting from the oldest entry down copies each value before it is overwritten.
      for (int k = w; k > 1; --k) {
        xh[k] = xh[k - 1];
        yh[k] = yh[k - 1];
      }
      xh[1] = x;
      yh[1] = y;
      data[n] = y;
    }
  }
}

}  // namespace pelmor_apm
