#include "apm/rtc_engine/rtcore/modules/audio_processing/rdft_core.h"

#include <cmath>
#include <utility>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"

namespace pelmor_apm {
namespace {

// e^(i * 2 pi k / m) for 0 <= k < m / 2 from a quarter-wave table of nw / 2 complex values
// built for a transform of 4 * (nw / 2) points; sign -1 conjugates.
inline void Twiddle(int k, int m, int nw, const float* w, int sign, float* re, float* im) {
  if (k == 0) {
    *re = 1.f;
    *im = 0.f;
    return;
  }
  const int quarter = nw / 2;             // complex entries, angles [0, pi/2)
  const int idx = k * (4 * quarter / m);  // in units of the table's base length
  float c, s;
  if (idx < quarter) {
    c = w[2 * idx];
    s = w[2 * idx + 1];
  } else {
    const int j = idx - quarter;  // angle - pi/2
    c = -w[2 * j + 1];
    s = w[2 * j];
  }
  *re = c;
  *im = sign > 0 ? s : -s;
}

void DigitReverse(int m, float* a) {
  for (int i = 1, j = 0; i < m; ++i) {
    int bit = m >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
  }
}

// cos and sin of 2 pi k / n for 0 < k < n / 4 from the cosine table.
inline void Rotation(int k, int n, int nc, const float* c, float* cs, float* sn) {
  const int stride = 4 * nc / n;
  *cs = c[k * stride];
  *sn = c[(n / 4 - k) * stride];
}

}  // namespace

RdftKernels g_rdft_kernels = {RdftFirstStageC, RdftMiddleStageC, RdftForwardPostC,
                              RdftBackwardPreC};

void RdftInstallPortableKernels() {
  // Write only on a change: every transform's set-up calls this while other transforms may be
  // reading the table.
  if (g_rdft_kernels.first_stage != RdftFirstStageC) g_rdft_kernels.first_stage = RdftFirstStageC;
  if (g_rdft_kernels.middle_stage != RdftMiddleStageC)
    g_rdft_kernels.middle_stage = RdftMiddleStageC;
  if (g_rdft_kernels.forward_post != RdftForwardPostC)
    g_rdft_kernels.forward_post = RdftForwardPostC;
  if (g_rdft_kernels.backward_pre != RdftBackwardPreC)
    g_rdft_kernels.backward_pre = RdftBackwardPreC;
}

void RdftMakeTwiddles(int nw, float* w) {
  const int quarter = nw / 2;
  if (quarter <= 0) return;
  const double step = (M_PI / 2) / quarter;
  for (int k = 0; k < quarter; ++k) {
    w[2 * k] = static_cast<float>(std::cos(step * k));
    w[2 * k + 1] = static_cast<float>(std::sin(step * k));
  }
}

void RdftMakeCosines(int nc, float* c) {
  if (nc <= 0) return;
  const double step = (M_PI / 2) / nc;
  for (int k = 0; k < nc; ++k) c[k] = static_cast<float>(std::cos(step * k));
}

void RdftFirstStageC(int m, float* a) {
  for (int i = 0; i + 1 < m; i += 2) {
    const float re = a[2 * i + 2], im = a[2 * i + 3];
    a[2 * i + 2] = a[2 * i] - re;
    a[2 * i + 3] = a[2 * i + 1] - im;
    a[2 * i] += re;
    a[2 * i + 1] += im;
  }
}

void RdftMiddleStageC(int m, int span, float* a, int nw, const float* w, int sign) {
  const int size = 2 * span;
  // Two butterflies (two complex values) per vector, the twiddles taken once per stage; each
  // value gets the scalar loop's operations below.
  constexpr int kMaxSpan = 256;
  if (span % 2 == 0 && span <= kMaxSpan) {
    float w_re[2 * kMaxSpan], w_im[2 * kMaxSpan];  // each twiddle twice, as the values lie
    for (int j = 0; j < span; ++j) {
      Twiddle(j, size, nw, w, sign, &w_re[2 * j], &w_im[2 * j]);
      w_re[2 * j + 1] = w_re[2 * j];
      w_im[2 * j + 1] = w_im[2 * j];
    }
    for (int g = 0; g < m; g += size) {
      for (int j = 0; j < span; j += 2) {
        float* x = a + 2 * (g + j);
        float* y = a + 2 * (g + j + span);
        const Lanes4 yv = LoadLanes(y), xv = LoadLanes(x);
        const Lanes4 wr = LoadLanes(w_re + 2 * j), wi = LoadLanes(w_im + 2 * j);
        const Lanes4 p = wr * yv;                                            // wr yr, wr yi
        const Lanes4 q = wi * __builtin_shufflevector(yv, yv, 1, 0, 3, 2);   // wi yi, wi yr
        const Lanes4 t = __builtin_shufflevector(p - q, p + q, 0, 5, 2, 7);  // tr, ti
        StoreLanes(y, xv - t);
        StoreLanes(x, xv + t);
      }
    }
    return;
  }
  for (int j = 0; j < span; ++j) {
    float wr, wi;
    Twiddle(j, size, nw, w, sign, &wr, &wi);
    for (int g = j; g < m; g += size) {
      float* x = a + 2 * g;
      float* y = a + 2 * (g + span);
      const float tr = wr * y[0] - wi * y[1];
      const float ti = wr * y[1] + wi * y[0];
      y[0] = x[0] - tr;
      y[1] = x[1] - ti;
      x[0] += tr;
      x[1] += ti;
    }
  }
}

void RdftForwardPostC(int n, float* a, int nc, const float* c) {
  const int m = n / 2;
  const float re0 = a[0], im0 = a[1];
  a[0] = re0 + im0;
  a[1] = re0 - im0;
  for (int k = 1; k < m / 2; ++k) {
    float cs, sn;
    Rotation(k, n, nc, c, &cs, &sn);
    float* zk = a + 2 * k;
    float* zm = a + 2 * (m - k);
    // E = (Zk + conj Zm) / 2, O = (Zk - conj Zm) / 2i, X = E + w O, X' = conj(E - w O).
    const float er = 0.5f * (zk[0] + zm[0]), ei = 0.5f * (zk[1] - zm[1]);
    const float orr = 0.5f * (zk[1] + zm[1]), oi = -0.5f * (zk[0] - zm[0]);
    const float tr = cs * orr - sn * oi, ti = cs * oi + sn * orr;
    zk[0] = er + tr;
    zk[1] = ei + ti;
    zm[0] = er - tr;
    zm[1] = -(ei - ti);
  }
}

void RdftBackwardPreC(int n, float* a, int nc, const float* c) {
  const int m = n / 2;
  const float x0 = a[0], xm = a[1];
  a[0] = 0.5f * (x0 + xm);
  a[1] = 0.5f * (x0 - xm);
  for (int k = 1; k < m / 2; ++k) {
    float cs, sn;
    Rotation(k, n, nc, c, &cs, &sn);
    float* xk = a + 2 * k;
    float* xm2 = a + 2 * (m - k);
    // E = (Xk + conj Xm) / 2, O = conj(w) (Xk - conj Xm) / 2, Zk = E + iO, Zm = conj E + i conj O.
    const float er = 0.5f * (xk[0] + xm2[0]), ei = 0.5f * (xk[1] - xm2[1]);
    const float dr = 0.5f * (xk[0] - xm2[0]), di = 0.5f * (xk[1] + xm2[1]);
    const float orr = cs * dr + sn * di, oi = cs * di - sn * dr;
    xk[0] = er - oi;
    xk[1] = ei + orr;
    xm2[0] = er + oi;
    xm2[1] = -ei + orr;
  }
}

void RdftTransform(int n, int sign, float* a, int nw, const float* w, int nc, const float* c) {
  const int m = n / 2;
  if (sign < 0) g_rdft_kernels.backward_pre(n, a, nc, c);
  if (m > 1) {
    DigitReverse(m, a);
    g_rdft_kernels.first_stage(m, a);
    int span = 2;
    for (; 2 * span < m; span *= 2) g_rdft_kernels.middle_stage(m, span, a, nw, w, sign);
    if (span < m) RdftMiddleStageC(m, span, a, nw, w, sign);  // last stage, called directly
  }
  if (sign > 0) g_rdft_kernels.forward_post(n, a, nc, c);
}

}  // namespace pelmor_apm
