/*
 * Removes echo with an adaptive filter split into M frequency-domain blocks. speex_echo_process
 * corrects the filter with the error spectrum and step sizes left by the previous call, predicts
 * and subtracts the echo, then prepares both for the next call, so frames must arrive in order. A
 * filter that diverges for long enough is reset from within. mdf_residual_correlation runs after
 * it on the same frame and turns the stored echo estimate into a residual echo spectrum.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_internal.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_kernels.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "mdf";
// Applied to near and far ends alike before filtering, and undone on the output and on the echo
// estimate.
constexpr float kPreemph = 0.9f;
// Reached by 40 broken frames in a row at 50 points each, or 2000 frames in a row that merely add
// energy.
constexpr int kDivergenceReset = 2000;

const MdfKernels* g_mdf_kernels = &kMdfPortableKernels;
std::once_flag g_mdf_kernels_once;

// Chooses the kernel set once per process: every creation would otherwise rewrite the table
// while other instances run.
const MdfKernels* InstallKernels() {
  std::call_once(g_mdf_kernels_once, [] {
    if (kMdfSse2Kernels != nullptr && cpu_has_feature(kCpuFeatureSse2) &&
        g_apm_vector_kernels_enabled) {
      g_mdf_kernels = kMdfSse2Kernels;
    }
  });
  return g_mdf_kernels;
}

// `history` holds two frames, the older first; the newest frame always starts at index n.
void Shift(std::vector<float>* history, int n, const float* fresh) {
  float* h = history->data();
  std::memmove(h, h + n, sizeof(float) * n);
  std::memcpy(h + n, fresh, sizeof(float) * n);
}

// The smoothing factors grow with the frame's duration, so averaging takes about the same time at
// any rate. 64 samples at 16000 Hz give 0.004, 0.008 and 0.002.
void SetRate(EchoState* st, int rate) {
  st->sampling_rate = rate;
  const float n = static_cast<float>(st->frame_size);
  st->spec_average = n / rate;
  st->beta0 = 2.f * n / rate;
  st->beta_max = 0.5f * n / rate;
  st->notch_radius = rate < 12000 ? 0.9f : rate < 24000 ? 0.982f : 0.992f;
}

// Returns the failure code so that a caller can log and fail in one statement.
int Warn(const char* text, int code) {
  APM_LOG("warning: %s %d\n", text, code);
  return -1;
}

}  // namespace

// Rounds halves upwards (2.5 to 3, -2.5 to -2), clips to the 16-bit range and maps not-a-number to
// 0, so the result can be cast to int16_t.
float mdf_round16(float v) {
  if (std::isnan(v)) return 0.f;
  if (v < -32767.5f) return -32768.f;
  if (v > 32766.5f) return 32767.f;
  return std::floor(v + 0.5f);
}

// The packed spectrum has DC first, then pairs of real and imaginary parts, and the Nyquist bin
// last. N values give N/2 + 1 powers: 8 give 5.
void mdf_power_spectrum(const float* X, float* ps, int N) {
  const int n = N / 2;
  ps[0] = X[0] * X[0];
  for (int k = 1; k < n; ++k) ps[k] = X[2 * k - 1] * X[2 * k - 1] + X[2 * k] * X[2 * k];
  ps[n] = X[N - 1] * X[N - 1];
}

// Returns null unless the frame is a power of two from 2 to 256, the filter is at least one frame
// long, and there is one microphone and one speaker. The caller releases the state with
// speex_echo_destroy.
EchoState* speex_echo_create(int frame_size, int filter_length, int nb_mic, int nb_speakers) {
  if (frame_size < 2 || frame_size > 256 || (frame_size & (frame_size - 1)) != 0 ||
      filter_length < frame_size || nb_mic != 1 || nb_speakers != 1) {
    return nullptr;
  }
  const MdfKernels* kernels = InstallKernels();
  if (kernels != &kMdfPortableKernels) APM_LOG("[MDF] use sse2 \n");

  auto* st = new EchoState();
  const int n = frame_size;
  const int N = 2 * n;
  // Rounds up to whole blocks: a filter of 1000 samples with frames of 64 gets 16 blocks.
  const int M = (filter_length + n - 1) / n;
  st->frame_size = n;
  st->window_size = N;
  st->M = M;
  st->M_created = M;
  st->C = 1;
  st->K = 1;
  st->preemph = kPreemph;
  SetRate(st, 16000);
  for (auto* v :
       {&st->near_hist, &st->far_hist, &st->echo_hist, &st->echo_de, &st->out_hist, &st->e, &st->x,
        &st->y, &st->last_y, &st->Y, &st->E, &st->PHI, &st->window, &st->wtmp}) {
    v->assign(N, 0.f);
  }
  st->input.assign(n, 0.f);
  // One block more than the filter has, because the update pairs each weight block with a far
  // spectrum one frame older.
  st->X.assign(static_cast<size_t>(N) * (M + 1), 0.f);
  st->W.assign(static_cast<size_t>(N) * M, 0.f);
  for (auto* v :
       {&st->power, &st->err_power, &st->power_1, &st->Rf, &st->Yf, &st->Xf, &st->Eh, &st->Yh}) {
    v->assign(n + 1, 0.f);
  }
  st->prop.assign(M, 0.9f);
  // The squares of window values half a window apart add up to 1, so overlapped halves keep their
  // power. The constant 1.271903 makes t equal 0.5 a quarter of the way in, where the two formulas
  // meet without a jump.
  for (int i = 0; i < N; ++i) {
    const float x = 4.f * i / N;
    float y = x < 1.f ? x : x < 2.f ? 2.f - x : x < 3.f ? x - 2.f : 4.f - x;
    float t = 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) / 2.f * 1.271903f * y);
    t *= t;
    if (x >= 1.f && x < 3.f) t = 1.f - t;
    st->window[i] = std::sqrt(t);
  }
  apm_fft_init(&st->fft, N);
  st->spx = spx_fft_init(N);
  st->dominant = -1;
  // Has to precede speex_echo_reset, which resets the residual state as well.
  spectral_residual_init(st);
  speex_echo_reset(st);
  return st;
}

// Accepts null. The second transform is released by hand, the vectors by their destructors.
void speex_echo_destroy(EchoState* st) {
  if (st == nullptr) return;
  spx_fft_destroy(st->spx);
  delete st;
}

// Forgets the learned filter and its statistics but keeps the sample histories, the block count,
// the rate and reset_count. Also called by speex_echo_process when the filter has diverged.
void speex_echo_reset(EchoState* st) {
  const int n = st->frame_size;
  st->cancel_count = 0;
  st->screwed_up = 0;
  st->adapted = 0;
  st->saturated = 0;
  st->sum_adapt = 0.f;
  std::fill(st->x.begin(), st->x.end(), 0.f);
  std::fill(st->X.begin(), st->X.end(), 0.f);
  std::fill(st->W.begin(), st->W.end(), 0.f);
  std::fill(st->E.begin(), st->E.end(), 0.f);
  std::fill(st->last_y.begin(), st->last_y.begin() + n, 0.f);
  st->memX = st->memD = st->memE = st->memDe = 0.f;
  std::fill(st->power.begin(), st->power.end(), 0.f);
  std::fill(st->err_power.begin(), st->err_power.end(), 0.f);
  std::fill(st->Eh.begin(), st->Eh.end(), 0.f);
  std::fill(st->Yh.begin(), st->Yh.end(), 0.f);
  // A step size of 1 multiplies an error spectrum that is now zero, so the next update leaves the
  // weights at zero.
  std::fill(st->power_1.begin(), st->power_1.end(), 1.f);
  st->Pey = 1.f;
  st->Pyy = 1.f;
  st->leak_estimate = 1.f;
  // Statistics poisoned by the divergence that caused this reset would stay not-a-number for
  // good (they only ever blend with their old value).
  if (!std::isfinite(st->ERs) || !std::isfinite(st->RERs) || !std::isfinite(st->score)) {
    st->ERs = st->RERs = st->score = 0.f;
  }
  spectral_residual_reset(st);
}

// Takes one frame of frame_size samples in each buffer. `out` must not be the same buffer as
// `near`, because the removed echo is computed at the end as near minus out. dominant_out may be
// null.
void speex_echo_process(EchoState* st, const int16_t* near, const int16_t* far, int16_t* out,
                        int* dominant_out) {
  const MdfKernels* k = g_mdf_kernels;
  const int n = st->frame_size;
  const int N = st->window_size;
  const int M = st->M;
  float* tmp = st->wtmp.data();
  int dominant = 0;

  for (int i = 0; i < n; ++i) tmp[i] = near[i];
  Shift(&st->near_hist, n, tmp);
  for (int i = 0; i < n; ++i) tmp[i] = far[i];
  Shift(&st->far_hist, n, tmp);
  ++st->cancel_count;

  for (int i = 0; i < n; ++i) {
    st->input[i] = near[i] - kPreemph * st->memD;
    st->memD = near[i];
  }
  float* x = st->x.data();
  // The window holds the previous frame and then the new one; this overlap is what makes the
  // second half of the filtered block valid.
  for (int i = 0; i < n; ++i) {
    x[i] = x[i + n];
    x[n + i] = far[i] - kPreemph * st->memX;
    st->memX = far[i];
  }
  float* X = st->X.data();
  // Ages the far spectra by one block, so index 0 is free for the newest and index M holds the
  // oldest.
  std::memmove(X + N, X, sizeof(float) * static_cast<size_t>(N) * M);
  apm_fft_forward(&st->fft, x, X);

  dominant = k->block_weights(st->W.data(), N, M, 1, st->prop.data());

  // The error spectrum is the previous frame's, so it pairs with far spectra one block older.
  float* W = st->W.data();
  for (int j = M; j >= 1; --j) {
    k->gradient(st->power_1.data(), st->prop[j - 1], X + static_cast<size_t>(j) * N, st->E.data(),
                st->PHI.data(), N);
    float* Wb = W + static_cast<size_t>(j - 1) * N;
    for (int i = 0; i < N; ++i) Wb[i] += st->PHI[i];
  }
  // Clears the second half of a block's impulse response, without which the spectral product would
  // wrap around in time. To save transforms, block 0 is treated each frame and the others take
  // turns: with M = 16 and cancel_count 20, 20 % 15 = 5 selects block 6. The test M > 1 also
  // prevents a modulo by zero.
  for (int j = 0; j < M; ++j) {
    if (j == 0 || (M > 1 && j - 1 == st->cancel_count % (M - 1))) {
      float* Wb = W + static_cast<size_t>(j) * N;
      apm_fft_inverse(&st->fft, Wb, tmp);
      std::fill(tmp + n, tmp + N, 0.f);
      apm_fft_forward(&st->fft, tmp, Wb);
    }
  }

  std::fill(st->Rf.begin(), st->Rf.end(), 0.f);
  std::fill(st->Yf.begin(), st->Yf.end(), 0.f);
  std::fill(st->Xf.begin(), st->Xf.end(), 0.f);

  k->product(X, W, st->Y.data(), N, M);
  float* y = st->y.data();
  // The second half of y is the predicted echo; the first half is wrapped-around data and is
  // cleared further down.
  apm_fft_inverse(&st->fft, st->Y.data(), y);
  float* e = st->e.data();
  float See = 0.f;
  if (st->screwed_up > 100) {
    // Comparisons keep a not-a-number estimate as it is, so that divergence keeps counting.
    for (int i = 0; i < n; ++i) {
      if (y[n + i] > 32767.f) y[n + i] = 32767.f;
      if (y[n + i] < -32767.f) y[n + i] = -32767.f;
    }
  }
  float* ehist = st->echo_hist.data();
  float* dehist = st->echo_de.data();
  std::memmove(ehist, ehist + n, sizeof(float) * n);
  std::memmove(dehist, dehist + n, sizeof(float) * n);
  for (int i = 0; i < n; ++i) {
    // Undoes the pre-emphasis on a copy of the estimate, so echo_de matches the level of the raw
    // microphone signal while echo_hist stays in the filter's domain.
    const float v = kPreemph * st->memDe + y[n + i];
    st->memDe = v;
    dehist[n + i] = mdf_round16(v);
    ehist[n + i] = y[n + i];
    e[i] = st->input[i] - y[n + i];
    See += e[i] * e[i];
  }

  float Sey = 0.f, Syy = 0.f, Sdd = 0.f;
  for (int i = 0; i < n; ++i) {
    const float t = e[i] + kPreemph * st->memE;
    if (near[i] <= -32000 || near[i] >= 32000) st->saturated = 1;
    out[i] = static_cast<int16_t>(mdf_round16(t));
    st->memE = t;
    tmp[i] = out[i];
  }
  Shift(&st->out_hist, n, tmp);
  // Moves the error into the second half behind zeros, the alignment the next call's weight update
  // expects. The energies are summed over the valid half.
  for (int i = 0; i < n; ++i) {
    e[n + i] = e[i];
    e[i] = 0.f;
    Sey += e[n + i] * y[n + i];
    Syy += y[n + i] * y[n + i];
    Sdd += st->input[i] * st->input[i];
  }
  apm_fft_forward(&st->fft, e, st->E.data());
  std::fill(y, y + n, 0.f);
  apm_fft_forward(&st->fft, y, st->Y.data());
  // Reuses the scratch buffer, whose earlier contents have already gone into out_hist.
  float* ps = tmp;
  mdf_power_spectrum(st->E.data(), ps, N);
  for (int b = 0; b <= n; ++b) st->Rf[b] += ps[b];
  mdf_power_spectrum(st->Y.data(), ps, N);
  for (int b = 0; b <= n; ++b) st->Yf[b] += ps[b];

  const float limit = N * 1e9f;
  // Written as a negated range test so that not-a-number energies count as broken too. Such a
  // frame is muted.
  if (!(Syy >= 0.f && See >= 0.f && See < limit && Syy < limit)) {
    st->screwed_up += 50;
    std::memset(out, 0, sizeof(int16_t) * n);
  } else if (See > Sdd + N * 10000.f) {
    // The output carries clearly more energy than the microphone, so the filter adds echo instead
    // of removing it. A single good frame sets the count back to 0.
    st->screwed_up += 1;
  } else {
    st->screwed_up = 0;
  }
  // The flag describes this call alone; reset_count keeps the total.
  st->reset_flag = 0;
  if (st->screwed_up >= kDivergenceReset) {
    APM_LOG(
        "[audio] The echo canceller started acting funny and got slapped (reset). It swears it "
        "will behave now. index %d\n",
        st->dominant);
    speex_echo_reset(st);
    st->reset_flag = 1;
    ++st->reset_count;
    if (dominant_out != nullptr) *dominant_out = dominant;
    return;
  }

  // Keeps the divisions below away from zero in silence. It follows the divergence tests, which
  // need the true energy.
  See = std::max(See, 100.f * N);
  float Sxx = 0.f;
  for (int i = 0; i < n; ++i) Sxx += x[n + i] * x[n + i];
  mdf_power_spectrum(X, ps, N);
  for (int b = 0; b <= n; ++b) st->Xf[b] += ps[b];

  // Longer filters average over more frames: 16 blocks give about 0.022. The added 1 keeps the
  // averages above zero.
  const float s = static_cast<float>(0.35 / M);
  for (int b = 0; b <= n; ++b) {
    st->power[b] = (1.f - s) * st->power[b] + 1.f + s * st->Xf[b];
    st->err_power[b] = (1.f - s) * st->err_power[b] + 1.f + s * st->Rf[b];
  }

  float Pey = 1.f, Pyy = 1.f;
  const float a = st->spec_average;
  // Correlates the frame-to-frame changes of error and echo power over all bins. If the error
  // rises and falls with the predicted echo, part of the echo is leaking through.
  for (int b = n; b >= 0; --b) {
    const float dE = st->Rf[b] - st->Eh[b];
    const float dY = st->Yf[b] - st->Yh[b];
    Pey += dE * dY;
    Pyy += dY * dY;
    st->Eh[b] = a * st->Rf[b] + (1.f - a) * st->Eh[b];
    st->Yh[b] = a * st->Yf[b] + (1.f - a) * st->Yh[b];
  }
  Pyy = std::sqrt(Pyy);
  Pey /= Pyy;
  // Without predicted echo alpha is 0 and the averages stand still. It reaches its ceiling
  // beta_max once the echo has a quarter of the error's energy.
  const float alpha = std::min(st->beta0 * Syy, st->beta_max * See) / See;
  st->Pey = (1.f - alpha) * st->Pey + alpha * Pey;
  st->Pyy = std::max(1.f, (1.f - alpha) * st->Pyy + alpha * Pyy);
  // These two bounds hold the leak estimate between 0.005 and 1.
  st->Pey = std::max(st->Pey, 0.005f * st->Pyy);
  st->Pey = std::min(st->Pey, st->Pyy);
  st->leak_estimate = st->Pey / st->Pyy;
  if (st->leak_estimate > 16383.f) st->leak_estimate = 32767.f;

  const float leak = st->leak_estimate;
  // The share of residual echo in the error: the larger of an estimate from the leak and the
  // squared correlation between error and echo.
  const float RER =
      std::max((0.0001f * Sxx + 3.f * leak * Syy) / See, Sey * Sey / (See * Syy + 1.f));
  st->ERs = 0.9f * st->ERs + 0.1f * std::sqrt(Syy / (Sdd + 0.0001f) + 1e-9f);
  st->RERs = 0.9f * st->RERs + 0.1f * std::min(1.f, RER);
  const float t1 = std::tanh((st->RERs - 0.5f) * (st->RERs > 0.5f ? 9.6f : 4.8f));
  const float t2 = std::tanh((st->ERs - 0.7f) * (st->ERs > 0.7f ? 9.6f : 4.8f));
  // Lies between 0 and 1 and is 0.5 when RERs is 0.5 and ERs is 0.7. The score leans on q when q
  // is above RERs: 0.6 against 0.2 gives 0.52.
  const float q = 0.25f * (t1 + 1.f) + 0.25f * (t2 + 1.f);
  st->score = q > st->RERs ? 0.2f * st->RERs + 0.8f * q : 0.9f * st->RERs + 0.1f * q;

  const float R = std::min(0.3f, RER);
  // Stays set until a reset. Each frame adds at most 0.25 to sum_adapt, so 16 blocks need more
  // than 64 frames with enough far-end energy.
  if (!st->adapted && st->sum_adapt > M && leak * Syy > 0.03f * Syy) st->adapted = 1;
  if (st->adapted) {
    for (int b = 0; b <= n; ++b) {
      const float ek = st->Rf[b] + 1.f;
      // The limits keep r at or below 0.3 of the error power, so loud near-end speech in a bin
      // cannot force a large step there.
      const float r = 0.7f * std::min(0.3f * ek, leak * st->Yf[b]) + 0.3f * R * ek;
      st->power_1[b] = r / ((st->power[b] + 10.f) * ek);
    }
  } else {
    // Before adaptation the leak counts double and r may reach 0.44 of the error power, for faster
    // learning. Quiet far-end frames add no progress.
    if (Sxx > 1000.f * N) st->sum_adapt += std::min(0.25f * Sxx, 0.25f * See) / See;
    for (int b = 0; b <= n; ++b) {
      const float ek = st->Rf[b] + 1.f;
      const float r = 0.7f * std::min(0.5f * ek, 2.f * leak * st->Yf[b]) + 0.3f * R * ek;
      st->power_1[b] = r / ((st->power[b] + 10.f) * ek);
    }
    dominant = k->block_weights(W, N, M, 1, st->prop.data());
  }

  float* last = st->last_y.data();
  std::memmove(last, last + n, sizeof(float) * n);
  if (st->adapted) {
    // Keeps the echo that was actually removed, at the level of the raw signal, once the filter
    // has adapted.
    for (int i = 0; i < n; ++i) last[n + i] = static_cast<float>(near[i]) - out[i];
  }
  st->dominant = dominant;
  if (dominant_out != nullptr) *dominant_out = dominant;
}

// `ptr` must point to the type the request uses, for example int16_t for the two flags and int for
// the counts. Returns 0, or -1 for a rejected value or an unknown request.
int speex_echo_ctl(EchoState* st, int request, void* ptr) {
  const int n = st->frame_size;
  const int N = st->window_size;
  switch (request) {
    case kEchoGetFrameSize:
      *static_cast<int*>(ptr) = n;
      return 0;
    case kEchoSetSamplingRate: {
      const int rate = *static_cast<int*>(ptr);
      // SetRate divides by the rate, so zero and negative values stop here and the old rate stays.
      if (rate <= 0) return -1;
      SetRate(st, rate);
      return 0;
    }
    case kEchoGetSamplingRate:
      *static_cast<int*>(ptr) = st->sampling_rate;
      return 0;
    case kEchoGetImpulseResponseSize:
      *static_cast<int*>(ptr) = st->M * n;
      return 0;
    case kEchoGetImpulseResponse: {
      // The caller provides room for M * frame_size ints, the size given by
      // kEchoGetImpulseResponseSize. A tap of 1.0 comes out as 32767.
      int* response = static_cast<int*>(ptr);
      float* tmp = st->wtmp.data();
      for (int j = 0; j < st->M; ++j) {
        spx_ifft(st->spx, st->W.data() + static_cast<size_t>(j) * N, tmp);
        for (int i = 0; i < n; ++i) response[j * n + i] = static_cast<int>(32767.f * tmp[i]);
      }
      return 0;
    }
    case kEchoGetLeak:
      *static_cast<float*>(ptr) = st->leak_estimate;
      return 0;
    case kEchoGetResetFlag:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->reset_flag);
      return 0;
    case kEchoGetAdapted:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->adapted);
      return 0;
    case kEchoGetDominantBlock:
      *static_cast<int*>(ptr) = st->dominant;
      return 0;
    case kEchoGetResetCount:
      *static_cast<int*>(ptr) = st->reset_count;
      return 0;
    // Hands out the internal window, not a copy: it changes with each processed frame and ends
    // with the state.
    case kEchoGetFarBuffer:
      *static_cast<float**>(ptr) = st->x.data();
      return 0;
    case kEchoSetBlocks: {
      // The arrays keep the size of the creation: more blocks would read past them.
      const int blocks = *static_cast<int*>(ptr);
      if (blocks < 1 || blocks > st->M_created) return -1;
      st->M = blocks;
      return 0;
    }
    case kEchoSetFarCountdown:
      st->sr.countdown = *static_cast<int*>(ptr);
      return 0;
    case kEchoGetFarReady:
      *static_cast<int*>(ptr) = st->sr.ready;
      return 0;
    case kEchoSetResidualMode:
      st->residual_mode = *static_cast<int*>(ptr);
      return 0;
    default:
      return Warn("Unknown speex_echo_ctl request: ", request);
  }
}

// Each non-null buffer receives window_size values, the previous frame followed by the current
// one.
void speex_echo_get_estimate(const EchoState* st, float* estimate, float* deemphasised) {
  const size_t bytes = sizeof(float) * st->window_size;
  if (estimate != nullptr) std::memcpy(estimate, st->echo_hist.data(), bytes);
  if (deemphasised != nullptr) std::memcpy(deemphasised, st->echo_de.data(), bytes);
}

float speex_echo_get_score(const EchoState* st) { return st->score; }

// Gives the size of the normalised correlation, from 0 to 1, whatever its sign: {1, 0} against {1,
// 1} gives 0.71.
float mdf_coherence(const float* a, const float* b, int count) {
  float ab = 0.f, aa = 0.f, bb = 0.f;
  for (int i = 0; i < count; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  float norm = std::sqrt(aa * bb);
  // A silent side would give 0/0.
  if (norm == 0.f) norm = 1.f;
  return std::fabs(ab) / norm;
}

// Writes frame_size + 1 powers. Call it after speex_echo_process for the same frame, whose input,
// output and estimate it compares.
void mdf_residual_correlation(EchoState* st, float* residual) {
  const int n = st->frame_size;
  const int N = st->window_size;
  float* h = st->echo_hist.data();
  // Until the filter has adapted its estimate says little, so the older half of the far window,
  // five times enlarged, stands in. This overwrites echo_hist, so a later speex_echo_get_estimate
  // returns the substitute.
  if (!st->adapted) {
    for (int i = 0; i < n; ++i) h[n + i] = 5.f * st->x[i];
  }
  float* tmp = st->wtmp.data();
  for (int i = 0; i < N; ++i) tmp[i] = 1.5f * h[i];
  spx_fft(st->spx, tmp, tmp);
  mdf_power_spectrum(tmp, residual, N);

  // c1s tells how much the microphone resembles the echo, c2s how much of that resemblance is left
  // in the output.
  st->c1s = mdf_coherence(h + n, st->input.data(), n);
  st->c2s = mdf_coherence(h + n, st->out_hist.data() + n, n);
  const float c1 = st->c1s;
  const float c2 = st->c2s;
  const float L = st->leak_estimate;
  const float Q = st->Pey * (1.f / 16384.f);
  float m;
  // The factor grows with the echo left over: c1 0.3 and c2 0.1 give 2 times the leak, c1 0.6 and
  // c2 0.12 give 5 times, and a c2 of 0.5 or more gives 30 times.
  if (c1 <= 0.9f && c1 < 0.5f && c2 < 0.15f) {
    m = 2.f * L;
  } else {
    const float o = c1 > 0.9f && c1 <= 0.98f ? 0.1f : 0.25f;
    if (c1 <= 0.98f && c2 < o) {
      const bool high = c1 > 0.8f;
      const float t = c2 < 0.1f    ? (high ? 5.f : 2.5f)
                      : c2 < 0.15f ? (high ? 10.f : 5.f)
                                   : (high ? 15.f : 10.f);
      m = std::max(t * L, Q * L);
    } else {
      const float t = c2 < 0.4f ? 20.f : c2 < 0.5f ? 25.f : 30.f;
      m = std::max(t * L, Q);
    }
  }
  if (!st->adapted) {
    // Finds the highest tenth the leak exceeds and stops there: 0.45 stops at step 4 and raises
    // the factor to at least 18. A leak of 0.1 or less changes nothing.
    for (int step = 9; step >= 1; --step) {
      if (L > step * 0.1f) {
        m = std::max(m, L * 10.f * step);
        break;
      }
    }
  }
  for (int b = 0; b <= n; ++b) residual[b] *= m;
}

}  // namespace pelmor_apm
