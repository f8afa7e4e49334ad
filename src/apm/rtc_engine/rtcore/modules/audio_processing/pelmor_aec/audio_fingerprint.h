// Delay between two audio signals from compact spectral fingerprints. Each signal becomes a
// stream of 32-bit words, one per hop of 64 samples at the working rate (about 11.6 ms):
// bit b says whether the energy difference of Bark-like bands b and b+1 grew since the last
// hop. A window of recent near words is compared bit by bit with every position of a longer
// far history; the position with the fewest differing bits becomes a candidate, and a delay is
// certified only when the match is clearly better than chance, the far end was active and the
// change against the previous delay is convincing.
//
// Plain records, caller-owned (they are large: allocate them on the heap). Calling order:
// fpcertify_reset, fpcertify_default or own field values, fpcertify_cfg; then per block the far
// step and the near step (or the joint step alone). Not thread-safe; one caller at a time.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AUDIO_FINGERPRINT_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AUDIO_FINGERPRINT_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/rational_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"

namespace pelmor_apm {

constexpr int WINDOWLEN_SAMPLE = 1024;
constexpr int kAfpWindow = 256;
constexpr int kAfpHop = 64;
constexpr int kAfpBands = 33;
// One call yields at most this many hops; the rest stays queued for the next call.
constexpr int kAfpMaxHopsPerCall = 15;
// Marker of fargiven/neargiven: the words of the next step were supplied from outside.
constexpr int kFpGivenMarker = 123456789;

struct AfpState {
  int32_t mode;  // 0, 1 or 2
  int32_t in_rate;
  int32_t channels;
  int32_t work_rate;
  ResampleState resampler;
  OverlapWindowState owas;
  OptRfftCfg fft;
  SampleBuffer queue;
  EnvelopeState level;
  int32_t warmup;
  float prev_energy[kAfpBands];
  float spec_re[kAfpWindow];
  float spec_im[kAfpWindow];
  int32_t edges[kAfpBands + 1];
  double duration;
  float fmax;
  int32_t level_flag;
};

void afp_reset(AfpState* afp);
void afp_cfg(AfpState* afp);
// Appends `count` samples; writes one level per hop (when the level flag is 1) and one word
// per hop after warm-up, at most kAfpMaxHopsPerCall of each. Returns 0.
int afp_proc(AfpState* afp, const int16_t* samples, int count, uint32_t* words, int* word_count,
             float* levels, int* level_count);

// Per-call results of one extractor.
struct AfpOutput {
  int32_t words_count;
  int32_t levels_count;
  uint32_t words[kAfpMaxHopsPerCall];
  float levels[kAfpMaxHopsPerCall];
};

struct FpCertify {
  RunningSum active;
  AfpState ori;  // reference (far end)
  AfpState tbi;  // to be identified (near end)
  IntBuffer far_history;
  IntBuffer near_history;
  AfpOutput ori_out;
  AfpOutput tbi_out;
  // Results.
  float delayms;
  int32_t jumpcount;
  int32_t canddelay;
  int32_t found;
  int32_t delayhops;
  int32_t updated;
  int32_t bestdist;
  float activefraction;
  float farpeakdb;
  float maxsim_maxlen;
  float maxsim_searchlen;
  float maxsim_quietlen;
  int32_t quiet_hops;
  int32_t loud_hops;
  int32_t candflag;
  int32_t strongflag;
  int32_t nearhang;
  // Derived thresholds.
  int32_t thrstrong;
  int32_t thrcand;
  int32_t thrcert;
  int32_t searchrange;
  int32_t maskbits;
  // Configuration.
  int32_t searchlen;
  int32_t quietlen;
  float minfreq;
  int32_t mode;
  int32_t orisamplerate;
  int32_t tbisamplerate;
  int32_t matchlen;
  int32_t maxlen;
  float simcand;
  float simcert;
  float simactive;
  float faractivedb;
  float farmindb;
  float activefrac;
  int32_t maxdelayms;
  int32_t maxjumpms;
  int32_t fargiven;
  int32_t neargiven;
};

void fpcertify_reset(FpCertify* fp);
void fpcertify_default(FpCertify* fp);
void fpcertify_cfg(FpCertify* fp);
void fpcertify_proc_ecdelay_far(FpCertify* fp, const int16_t* far, int count);
// hold == 1: a first certification stores the delay without setting `found`.
void fpcertify_proc_ecdelay_near(FpCertify* fp, const int16_t* near, int count, int hold);
// Both signals in one call (equal lengths); returns this call's candidate flag.
int fpcertify_proc(FpCertify* fp, const int16_t* ori, int orilen, const int16_t* tbi, int tbilen);
float fpcertify_delayms(FpCertify* fp);
// The next far step of `dst` uses the far words and levels of `src`'s last far step.
void fpcertify_sharefar(FpCertify* dst, const FpCertify* src);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AUDIO_FINGERPRINT_H_
