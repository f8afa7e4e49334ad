/*
 * Drives echo cancellation for one AecCore record: far-end blocks queue in farBuf, and each
 * 160-sample near-end step is recut into 128-sample blocks for ProcessBlock. There the spectra and
 * noise floor come first, then the linear stage writes its error into the upper half of
 * errorBuffer, AecCore_Suppress turns that into output, and only then do the block histories move
 * on. AecCore_Create just builds the parts; AecCore_Init must run before the first frame, as it
 * fills the transform tables and sets the band count. Init also puts partition count, MDF mode and
 * metrics back to defaults, so their setters come after it.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_dump.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"
#include "common/audio/ring_buffer.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "aec_core_pelmor";
// 42 blocks of 128 samples, or 336 ms at 16 kHz.
constexpr int kMdfFilterLength = 5376;
// 12 partitions of 128 samples cover 1536 samples of echo path, 96 ms at 16 kHz.
constexpr int kNormalPartitions = 12;
// Far above the largest mean square of 16-bit samples (about 1.07e9), so the first positive frame
// mean replaces it.
constexpr float kMinLevelReset = 1e17f;

// Index of the next set of inner dump files, shared by all cores.
std::atomic<int> g_inner_dump_index{0};

// One open file counts as open, so a partly opened set is not opened again over its live handles.
bool InnerDumpsOpen(const AecCore* core) {
  return core->nearDump != nullptr || core->farDump != nullptr || core->outDump != nullptr;
}

void CloseInnerDumps(AecCore* core) {
  AecDumpClose(&core->nearDump);
  AecDumpClose(&core->farDump);
  AecDumpClose(&core->outDump);
}

void OpenInnerDumps(AecCore* core, const char* what) {
  // One number is drawn for all three files, so the names of a set match; the atomic step keeps
  // two cores that open at once from drawing the same one.
  const int index = g_inner_dump_index.fetch_add(1);
  core->nearDump = AecDumpOpen("near_inner_%d.pcm", index);
  core->farDump = AecDumpOpen("far_inner_%d.pcm", index);
  core->outDump = AecDumpOpen("out_inner_%d.pcm", index);
  APM_LOG("[core] dump files are %s, inner, %d, %0x.\n", what, index,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(core)));
}

// extendedFilter takes precedence over the sample rate, and refinedFilter then replaces only mu,
// leaving errorThreshold as chosen. Call it after any change to sampleRate or either flag.
void FilterModeParameters(AecCore* core) {
  if (core->extendedFilter) {
    core->mu = 0.4f;
    core->errorThreshold = 1e-6f;
  } else if (core->sampleRate == 8000) {
    core->mu = 0.6f;
    core->errorThreshold = 2e-6f;
  } else {
    core->mu = 0.5f;
    core->errorThreshold = 1.5e-6f;
  }
  if (core->refinedFilter) core->mu = 0.05f;
}

void InitLevel(AecPowerLevel* level) {
  block_average_init(&level->frame, 5);
  block_average_init(&level->average, 51);
  level->minlevel = kMinLevelReset;
}

void InitStats(AecStats* s) {
  s->instant = -100.f;
  s->average = -100.f;
  s->max = -100.f;
  s->min = 100.f;
  s->sum = 0.f;
  s->hisum = 0.f;
  s->himean = -100.f;
  s->counter = 0;
  s->hicounter = 0;
}

void InitMetrics(AecCore* core) {
  core->stateCounter = 0;
  for (AecPowerLevel* l :
       {&core->farlevel, &core->nearlevel, &core->linoutlevel, &core->nlpoutlevel}) {
    InitLevel(l);
  }
  for (AecStats* s : {&core->erl, &core->erle, &core->aNlp, &core->rerl}) InitStats(s);
  core->divergentFilterFraction = {0, 0, -1.f};
}

// Takes one block's mean square. Every fifth call closes a frame mean, which updates the minimum
// and goes into the long average, so 51 x 5 = 255 calls complete one long average.
void UpdateLevel(AecPowerLevel* level, float value) {
  block_average_add(&level->frame, value);
  if (!block_average_at_start(&level->frame)) return;
  const float m = block_average_value(&level->frame);
  // Digital silence must not reach the minimum: at 0 the factor 1.001 could never raise it again.
  // Otherwise a lower mean is taken at once and a higher one lifts the minimum by only 0.1 percent
  // per frame mean.
  if (m > 0.f) {
    level->minlevel = m < level->minlevel ? m : level->minlevel * 1.001f;
  }
  block_average_add(&level->average, m);
}

// A power that is not a number or negative would otherwise stop a live push on a fatal check:
// the statistic starts over instead.
void UpdateStats(AecStats* s, float numerator, float denominator) {
  // The negated comparisons also catch NaN. The counters are tested before they are incremented,
  // because a wrap to 0 would make the divisions below divide by zero.
  if (!(numerator >= 0.f) || !(denominator >= 0.f) || s->counter + 1 == 0 ||
      s->hicounter + 1 == 0) {
    APM_LOG("[core] statistic reset: numerator %f, denominator %f\n", numerator, denominator);
    InitStats(s);
    return;
  }
  // Ratio in dB; the small offset keeps the logarithm finite for a power of 0. For example 1000
  // over 10 gives 20 dB.
  s->instant = 10.f * (std::log10(numerator + 1e-10f) - std::log10(denominator + 1e-10f));
  s->max = std::max(s->max, s->instant);
  s->min = std::min(s->min, s->instant);
  ++s->counter;
  s->sum += s->instant;
  s->average = s->sum / s->counter;
  // The average already includes this value, so the first value is never above it and himean stays
  // at -100. With 10 dB and then 20 dB the average is 15, and only the 20 enters himean.
  if (s->instant > s->average) {
    ++s->hicounter;
    s->hisum += s->instant;
    s->himean = s->hisum / s->hicounter;
  }
}

float MeanSquare(const float* x, int n) {
  float s = 0.f;
  for (int i = 0; i < n; ++i) s += x[i] * x[i];
  return s / n;
}

// Saturates and truncates toward zero. The first test is negated so that NaN lands there and
// becomes 0, since converting NaN or an out-of-range float to int16_t is undefined.
int16_t ToS16(float v) {
  if (!(v > -32768.f)) return v != v ? 0 : -32768;
  if (v > 32767.f) return 32767;
  return static_cast<int16_t>(v);
}

// Runs after the far, near and linear levels have had this block's value. Adding the suppressed
// output first brings all four levels to the same count, so their means cover the same blocks.
void UpdateMetrics(AecCore* core, const float* suppressed) {
  UpdateLevel(&core->nlpoutlevel, MeanSquare(suppressed, PART_LEN));
  if (core->echoState != 0) ++core->stateCounter;
  if (block_average_at_start(&core->linoutlevel.frame)) {
    const float n = block_average_value(&core->nearlevel.frame);
    const float l = block_average_value(&core->linoutlevel.frame);
    const float s = block_average_value(&core->nlpoutlevel.frame);
    AecDivergentFraction& f = core->divergentFilterFraction;
    // Counts a frame as diverged when the linear output has more power than the microphone by over
    // 1 percent, and by more than 1. With n = 10000, l must exceed 10100. The test against the
    // output's own minimum leaves out quiet frames.
    if (s > 40.f * core->nlpoutlevel.minlevel && l - n > std::max(0.01f * n, 1.f)) ++f.occurrence;
    // The fraction is renewed once per 50 frames, so 3 diverged frames give 0.06. Until the first
    // 50 are counted it keeps the -1 from InitMetrics.
    if (++f.count == 50) {
      f.fraction = static_cast<float>(f.occurrence) / 50.f;
      f.occurrence = 0;
      f.count = 0;
    }
  }
  if (block_average_at_start(&core->farlevel.average)) {
    // A low far-end floor asks for a larger margin: a minimum of 1000 needs an average above
    // 40000, while a minimum of 1000000 needs one above 8000000.
    const float threshold = core->farlevel.minlevel < 300000.f ? 40.f : 8.f;
    // Echo must have been flagged in more than 100 blocks since the last long average. The frame
    // test limits the update to the block that closes the average, as the average stays at its
    // start until the next frame mean arrives.
    if (core->stateCounter > 100 && block_average_at_start(&core->farlevel.frame) &&
        block_average_value(&core->farlevel.average) > threshold * core->farlevel.minlevel) {
      const float far = block_average_value(&core->farlevel.average);
      const float near = block_average_value(&core->nearlevel.average);
      UpdateStats(&core->erl, far, near);
      UpdateStats(&core->aNlp, near, block_average_value(&core->linoutlevel.average));
      UpdateStats(&core->erle, near, block_average_value(&core->nlpoutlevel.average));
    }
    core->stateCounter = 0;
  }
}

// Overlap-save adaptive filter in the frequency domain. xPow must already be current, because
// scale_error normalizes the step with it; e receives 128 error samples.
void LinearFilter(AecCore* core, const float* near0, const float xf[2][PART_LEN1], float* e) {
  const AecCoreKernels* k = core->kernels;
  // The ring is filled backwards, so the newest spectrum sits at blockPos and the one p blocks
  // older at (blockPos + p) % numPartitions. With 12 partitions, position 0 is followed by 11.
  if (--core->blockPos < 0) core->blockPos = core->numPartitions - 1;
  const int off = core->blockPos * PART_LEN1;
  std::memcpy(&core->xfBuf[0][off], xf[0], sizeof(float) * PART_LEN1);
  std::memcpy(&core->xfBuf[1][off], xf[1], sizeof(float) * PART_LEN1);
  // The weights are dropped before filtering, so this block's echo estimate is already zero and
  // adaptation starts afresh from it.
  if (!core->extendedFilter && core->extremeDivergence) {
    std::memset(core->wfBuf, 0, sizeof(core->wfBuf));
    core->extremeDivergence = 0;
  }
  float yf[2][PART_LEN1] = {};
  k->filter_far(core->numPartitions, core->blockPos, core->xfBuf, core->wfBuf, yf);
  float y[PART_LEN2];
  AecFrequencyToTime(&core->transform, yf, y);
  float buf[PART_LEN2] = {};
  for (int i = 0; i < PART_LEN; ++i) {
    // Only the second half of the inverse transform is free of circular wrap-around. The error is
    // likewise placed behind 128 zeros, so its spectrum lines up with the far spectra during
    // adaptation.
    e[i] = near0[i] - y[PART_LEN + i];
    buf[PART_LEN + i] = e[i];
  }
  float ef[2][PART_LEN1];
  AecTimeToFrequency(&core->transform, buf, ef, nullptr);
  k->scale_error(core->xPow, ef, core->mu, core->errorThreshold);
  k->filter_adaptation(&core->transform, core->numPartitions, core->blockPos, core->xfBuf, ef,
                       core->wfBuf);
}

// Alternative to LinearFilter with 16-bit samples, so e holds whole numbers. Only the newer half
// of far is passed on; xfBuf and wfBuf are left untouched.
void MdfFilter(AecCore* core, const float far[PART_LEN2], const float* near0, float* e) {
  int16_t n16[PART_LEN], f16[PART_LEN], o16[PART_LEN];
  for (int i = 0; i < PART_LEN; ++i) {
    n16[i] = ToS16(near0[i]);
    f16[i] = ToS16(far[PART_LEN + i]);
  }
  speex_echo_process(core->mdf, n16, f16, o16, nullptr);
  for (int i = 0; i < PART_LEN; ++i) e[i] = o16[i];
  // When the canceller reports a reset, the startup countdown begins again at 150 along with it.
  int16_t reset = 0;
  speex_echo_ctl(core->mdf, kEchoGetResetFlag, &reset);
  if (reset) core->startupCountdown = kAecStartupCountdown;
}

// far holds the previous and the current far-end block, while near holds only the current block,
// so the older near half comes from previousNearBlock.
void ProcessBlock(AecCore* core, const float far[PART_LEN2],
                  const float near[kAecMaxBands][PART_LEN], float out[kAecMaxBands][PART_LEN]) {
  const float* near0 = near[0];
  if (core->dumpEnabled) {
    AecDumpWrite(core->farDump, far + PART_LEN, PART_LEN);
    AecDumpWrite(core->nearDump, near0, PART_LEN);
  }
  if (core->metricsMode == 1) {
    UpdateLevel(&core->farlevel, MeanSquare(far + PART_LEN, PART_LEN));
    UpdateLevel(&core->nearlevel, MeanSquare(near0, PART_LEN));
  }
  float xf[2][PART_LEN1], df[2][PART_LEN1];
  AecTimeToFrequency(&core->transform, far, xf, nullptr);
  float nd[PART_LEN2];
  std::memcpy(nd, core->previousNearBlock[0], sizeof(float) * PART_LEN);
  std::memcpy(nd + PART_LEN, near0, sizeof(float) * PART_LEN);
  AecTimeToFrequency(&core->transform, nd, df, nullptr);

  // Sums the power of the spectra already in xfBuf. This block's far spectrum is not among them,
  // since LinearFilter stores it later.
  if (core->refinedFilter) {
    std::fill(core->xPow, core->xPow + PART_LEN1, 0.f);
    for (int p = 0; p < core->numPartitions; ++p) {
      const int off = ((core->blockPos + p) % core->numPartitions) * PART_LEN1;
      for (int k = 0; k < PART_LEN1; ++k) {
        core->xPow[k] += core->xfBuf[0][off + k] * core->xfBuf[0][off + k] +
                         core->xfBuf[1][off + k] * core->xfBuf[1][off + k];
      }
    }
  } else {
    for (int k = 0; k < PART_LEN1; ++k) {
      // Scaling by numPartitions makes the smoothed power of one block stand for the whole filter
      // length: with a steady power P it settles at numPartitions * P.
      core->xPow[k] = 0.9f * core->xPow[k] +
                      0.1f * core->numPartitions * (xf[0][k] * xf[0][k] + xf[1][k] * xf[1][k]);
    }
  }
  for (int k = 0; k < PART_LEN1; ++k) {
    core->dPow[k] = 0.9f * core->dPow[k] + 0.1f * (df[0][k] * df[0][k] + df[1][k] * df[1][k]);
  }
  // dPow starts from zero after Init, so the first 51 blocks are left out; otherwise its rise
  // would be taken for a very low noise floor.
  if (core->noiseEstCounter > 50) {
    for (int k = 0; k < PART_LEN1; ++k) {
      // A lower power closes 90 percent of the gap in one block: from 2000 with dPow at 1000 the
      // floor drops to 1100, then grows to 1100.22. Without a lower power it rises by 0.02 percent
      // per block, up to 20000.
      const float v = core->dPow[k] < core->dMinPow[k]
                          ? core->dPow[k] + 0.1f * (core->dMinPow[k] - core->dPow[k])
                          : core->dMinPow[k];
      core->dMinPow[k] = std::min(20000.f, 1.0002f * v);
    }
  }
  // 500 * mult blocks last 8 seconds at either core rate: 500 x 16 ms at 8 kHz, 1000 x 8 ms at 16
  // kHz.
  if (core->noiseEstCounter < 500 * core->mult) {
    ++core->noiseEstCounter;
    // A second floor climbs slowly from 0 toward dMinPow, by 0.1 percent of the gap per block, but
    // follows it down at once. noisePow uses it during startup so that the noise estimate fades
    // in.
    for (int k = 0; k < PART_LEN1; ++k) {
      core->dInitMinPow[k] = core->dInitMinPow[k] < core->dMinPow[k]
                                 ? 0.999f * core->dInitMinPow[k] + 0.001f * core->dMinPow[k]
                                 : core->dMinPow[k];
    }
    core->noisePow = core->dInitMinPow;
  } else {
    core->noisePow = core->dMinPow;
  }

  // The linear output goes behind the previous block's, so AecCore_Suppress finds 256 consecutive
  // error samples in errorBuffer.
  float* e = core->errorBuffer + PART_LEN;
  if (core->enableSpeex) {
    MdfFilter(core, far, near0, e);
  } else {
    LinearFilter(core, near0, xf, e);
  }
  if (core->metricsMode == 1) UpdateLevel(&core->linoutlevel, MeanSquare(e, PART_LEN));

  AecCore_Suppress(core, far, near, out);

  if (core->metricsMode == 1) UpdateMetrics(core, out[0]);
  if (core->dumpEnabled) AecDumpWrite(core->outDump, out[0], PART_LEN);
  // The histories move on only after suppression; copying e earlier would overwrite the previous
  // block that errorBuffer still has to supply.
  std::memcpy(core->errorBuffer, e, sizeof(float) * PART_LEN);
  for (size_t b = 0; b < core->numBands; ++b) {
    std::memcpy(core->previousNearBlock[b], near[b], sizeof(float) * PART_LEN);
  }
}

}  // namespace

// Works on a copy, as apm_rdft transforms in place. Null mag skips the magnitudes.
void AecTimeToFrequency(AecTransform* t, const float time[PART_LEN2], float freq[2][PART_LEN1],
                        float* mag) {
  float a[PART_LEN2];
  std::memcpy(a, time, sizeof(a));
  apm_rdft(PART_LEN2, 1, a, t->ip, t->w);
  // The packed format keeps the real bins 0 and 128 together in a[0] and a[1]; their imaginary
  // parts are zero by definition.
  freq[0][0] = a[0];
  freq[1][0] = 0.f;
  freq[0][PART_LEN] = a[1];
  freq[1][PART_LEN] = 0.f;
  for (int k = 1; k < PART_LEN; ++k) {
    freq[0][k] = a[2 * k];
    freq[1][k] = a[2 * k + 1];
  }
  if (mag != nullptr) {
    for (int k = 0; k < PART_LEN1; ++k) {
      // The added 1 keeps every magnitude at 1 or more, even for silence.
      mag[k] = std::sqrt(freq[0][k] * freq[0][k] + freq[1][k] * freq[1][k]) + 1.f;
    }
  }
}

// Packs the bins as AecTimeToFrequency unpacks them; the imaginary parts of bins 0 and 128 are
// ignored.
void AecFrequencyToTime(AecTransform* t, const float freq[2][PART_LEN1], float time[PART_LEN2]) {
  time[0] = freq[0][0];
  time[1] = freq[0][PART_LEN];
  for (int k = 1; k < PART_LEN; ++k) {
    time[2 * k] = freq[0][k];
    time[2 * k + 1] = freq[1][k];
  }
  apm_rdft(PART_LEN2, -1, time, t->ip, t->w);
  // The unscaled forward and inverse pair multiplies by n/2 = 128, which this undoes.
  for (int i = 0; i < PART_LEN2; ++i) time[i] *= 1.f / PART_LEN;
}

AecCore* AecCore_Create() {
  auto* core = new AecCore();
  // Valid only while AecCore stays a plain record. Flags that Init leaves alone, such as
  // dumpEnabled and delayAgnostic, get their starting 0 here.
  std::memset(core, 0, sizeof(AecCore));
  core->farBuf = RtCore_CreateBuffer(kAecFarBufferBlocks, sizeof(float) * PART_LEN);
  RTC_CHECK(core->farBuf != nullptr) << "Check failed: buffer_";
  core->mdf = speex_echo_create(PART_LEN, kMdfFilterLength, 1, 1);
  core->preprocess = speex_preprocess_create(PART_LEN, 16000);
  RTC_CHECK(core->mdf != nullptr && core->preprocess != nullptr) << "AecCore_Create";
  speex_preprocess_ctl(core->preprocess, kPreprocessSetEchoState, core->mdf);
  int mode = core->nlpmode;
  speex_preprocess_ctl(core->preprocess, kPreprocessSetResidualMode, &mode);
  speex_echo_ctl(core->mdf, kEchoSetResidualMode, &mode);
  core->outputBufferSize = PART_LEN - 32;
  core->extendedFilter = 1;
  core->refinedFilter = 0;
  core->sampleRate = 16000;
  core->kernels = AecCoreInstallKernels();
  return core;
}

void AecCore_Free(AecCore* core) {
  if (core == nullptr) return;
  if (core->dumpEnabled) {
    CloseInnerDumps(core);
    APM_LOG("[core] dump files are closed, inner, %0x.\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(core)));
  }
  g_inner_dump_index = 0;
  // The preprocessor was given the mdf pointer in AecCore_Create, so it goes before the canceller.
  speex_preprocess_destroy(core->preprocess);
  speex_echo_destroy(core->mdf);
  RtCore_FreeBuffer(core->farBuf);
  delete core;
}

int AecCore_Init(AecCore* core, int sampleRate) {
  core->sampleRate = sampleRate;
  FilterModeParameters(core);
  // 8000 and 16000 Hz give one band, 32000 two and 48000 three. mult is 1 at 8000 Hz and 2
  // otherwise, the rate of one band in units of 8 kHz.
  core->numBands = sampleRate == 8000 ? 1 : static_cast<size_t>(sampleRate / 16000);
  core->mult = core->numBands > 1 ? 2 : sampleRate / 8000;
  // 96 zero samples are queued in advance. Without them the first step would have 128 samples
  // ready but need 160.
  core->outputBufferSize = PART_LEN - 32;
  std::memset(core->nearendBuffer, 0, sizeof(core->nearendBuffer));
  core->nearendBufferSize = 0;
  std::memset(core->outputBuffer, 0, sizeof(core->outputBuffer));
  RtCore_InitBuffer(core->farBuf);
  core->farFree = static_cast<int32_t>(RtCore_available_write(core->farBuf));
  core->sysdelay = 0;
  core->delayLogging = 1;
  core->numPartitions = kNormalPartitions;
  core->frameCount = 0;
  core->nlpmode = 1;
  core->knownDelay = 0;
  core->delayEstCounter = 0;
  core->blockPos = 0;
  core->noiseEstCounter = 0;
  std::memset(core->errorBuffer, 0, sizeof(core->errorBuffer));
  std::memset(core->previousNearBlock, 0, sizeof(core->previousNearBlock));
  std::memset(core->xPow, 0, sizeof(core->xPow));
  std::memset(core->dPow, 0, sizeof(core->dPow));
  std::memset(core->dInitMinPow, 0, sizeof(core->dInitMinPow));
  std::fill(core->dMinPow, core->dMinPow + PART_LEN1, 2000.f);
  core->noisePow = core->dInitMinPow;
  std::memset(&core->coherence, 0, sizeof(core->coherence));
  std::fill(core->coherence.sd, core->coherence.sd + PART_LEN1, 1.f);
  std::fill(core->coherence.sx, core->coherence.sx + PART_LEN1, 1.f);
  std::memset(core->xfBuf, 0, sizeof(core->xfBuf));
  std::memset(core->wfBuf, 0, sizeof(core->wfBuf));
  std::memset(core->xfwBuf, 0, sizeof(core->xfwBuf));
  AecCore_ResetSuppression(core);
  core->dominantPartition = -1;
  core->divergeState = 0;
  core->seed = 777;
  core->extremeDivergence = 0;
  core->metricsMode = 0;
  InitMetrics(core);
  // Clearing ip and transforming zeros fills the tables in ip and w before the first real block.
  core->transform.ip[0] = 0;
  core->transform.ip[1] = 0;
  float zeros[PART_LEN2] = {};
  apm_rdft(PART_LEN2, 1, zeros, core->transform.ip, core->transform.w);
  core->enableSpeex = 0;
  speex_echo_reset(core->mdf);
  core->startupCountdown = kAecStartupCountdown;
  int mode = core->nlpmode;
  speex_preprocess_ctl(core->preprocess, kPreprocessSetResidualMode, &mode);
  speex_echo_ctl(core->mdf, kEchoSetResidualMode, &mode);
  // dumpEnabled survives Init, so a running dump continues in a new set of files.
  if (core->dumpEnabled) AecCore_SetDump(core, 1, 1);
  return 0;
}

void AecCore_SetDump(AecCore* core, int on, int reinit) {
  if (core == nullptr) {
    APM_LOG("[AEC] AecCore is null.\n");
    return;
  }
  core->dumpEnabled = on;
  if (!on) return;
  // Replaces only a complete set. Otherwise new files are opened just when none is open, so
  // repeated calls keep writing to the same set.
  if (reinit && core->nearDump != nullptr && core->farDump != nullptr && core->outDump != nullptr) {
    CloseInnerDumps(core);
    OpenInnerDumps(core, "reset");
  } else if (!InnerDumpsOpen(core)) {
    OpenInnerDumps(core, "created");
  }
}

void AecCore_SetConfig(AecCore* core, int nlpmode, int metricsMode, int delayLogging) {
  core->nlpmode = nlpmode;
  core->metricsMode = metricsMode;
  if (core->metricsMode) InitMetrics(core);
  // Reads delayAgnostic at this moment; a later AecCore_SetDelayAgnostic does not change
  // delayLogging.
  core->delayLogging = delayLogging || core->delayAgnostic;
  int mode = nlpmode;
  speex_preprocess_ctl(core->preprocess, kPreprocessSetResidualMode, &mode);
  speex_echo_ctl(core->mdf, kEchoSetResidualMode, &mode);
}

void AecCore_SetExtendedFilter(AecCore* core, int on) {
  core->extendedFilter = on;
  FilterModeParameters(core);
  core->numPartitions = on ? kAecMaxPartitions : kNormalPartitions;
  // Going back to 12 partitions can leave blockPos outside the smaller ring.
  if (core->blockPos >= core->numPartitions) core->blockPos = 0;
}

void AecCore_SetRefinedFilter(AecCore* core, int on) {
  core->refinedFilter = static_cast<uint8_t>(on != 0);
  FilterModeParameters(core);
}

void AecCore_SetSpeex(AecCore* core, int on) { core->enableSpeex = on; }
void AecCore_SetDelayAgnostic(AecCore* core, int value) { core->delayAgnostic = value; }

int AecCore_SetMdfBlocks(AecCore* core, int blocks) {
  return speex_echo_ctl(core->mdf, kEchoSetBlocks, &blocks);
}

void AecCore_BufferFarendBlock(AecCore* core, const float* block) {
  core->farFree = static_cast<int32_t>(RtCore_available_write(core->farBuf));
  // A full queue is emptied as a whole before the new block goes in, so the backlog of 100 blocks
  // is lost rather than the newest block.
  if (core->farFree == 0) RtCore_InitBuffer(core->farBuf);
  RtCore_WriteBuffer(core->farBuf, block, 1);
}

// Positive counts skip far-end blocks, negative ones replay old ones. sysdelay follows what really
// moved, which may be less than asked: moved = -3 adds 384 samples.
int AecCore_MoveFarBuffer(AecCore* core, int blocks) {
  const int moved = RtCore_MoveReadPtr(core->farBuf, blocks);
  core->sysdelay -= PART_LEN * moved;
  return moved;
}

int AecCore_FarBufferBlocks(const AecCore* core) {
  return static_cast<int>(RtCore_available_read(core->farBuf));
}

void AecCore_ResetFarBuffer(AecCore* core) { RtCore_InitBuffer(core->farBuf); }
int AecCore_Sysdelay(const AecCore* core) { return core->sysdelay; }
void AecCore_SetSysdelay(AecCore* core, int value) { core->sysdelay = value; }

// Restarts the countdown in both places that keep one, the core and the MDF canceller.
void AecCore_RestartHold(AecCore* core) {
  core->startupCountdown = kAecStartupCountdown;
  int countdown = kAecStartupCountdown;
  speex_echo_ctl(core->mdf, kEchoSetFarCountdown, &countdown);
}

void AecCore_GetEchoStats(const AecCore* core, AecStats* erl, AecStats* erle, AecStats* aNlp,
                          float* divergentFraction) {
  *erl = core->erl;
  *erle = core->erle;
  *aNlp = core->aNlp;
  *divergentFraction = core->divergentFilterFraction.fraction;
}

// numBands should equal the core's own count, because ProcessBlock saves core->numBands bands of
// near_block and only numBands are filled here. A tail shorter than 160 samples is not processed.
void AecCore_ProcessFrames(AecCore* core, const float* const* near, size_t numBands, size_t count,
                           int knownDelay, float* const* out) {
  RTC_CHECK(numBands >= 1 && numBands <= kAecMaxBands) << "AecCore_ProcessFrames numBands";
  ++core->frameCount;
  for (size_t j = 0; j + kAecFrameSamples <= count; j += kAecFrameSamples) {
    // Less than one step of far-end signal is left, so the read position goes back by mult + 1
    // blocks, which raises sysdelay by up to 384 samples when mult is 2.
    if (core->sysdelay < kAecFrameSamples) AecCore_MoveFarBuffer(core, -(core->mult + 1));
    if (!core->delayAgnostic) {
      // Division truncates toward zero and the 32 shifts the switching points: a rise of 96
      // samples already moves one block back, a fall needs 160 to move one forward. From 0 to 256
      // gives -288 / 128 = -2.
      const int move_elements = (core->knownDelay - knownDelay - 32) / PART_LEN;
      const int moved = AecCore_MoveFarBuffer(core, move_elements);
      if (move_elements != 0) {
        APM_LOG(
            "[core] knownDelay = %d, knownDelay = %d, move_elements = %d, moved_elements = %d\n",
            core->knownDelay, knownDelay, move_elements, moved);
      }
      // Only the distance really moved is booked, so a remainder is tried again in the next step.
      // Moving -2 blocks brings 0 to 256, after which the same delay yields no move.
      core->knownDelay -= moved * PART_LEN;
    }
    int blocks = 1;
    int start = 0;
    for (int b = 0; b < blocks; ++b) {
      float near_block[kAecMaxBands][PART_LEN];
      const int buffered = b == 0 ? core->nearendBufferSize : 0;
      for (size_t band = 0; band < numBands; ++band) {
        std::memcpy(near_block[band], core->nearendBuffer[band], sizeof(float) * buffered);
        std::memcpy(near_block[band] + buffered, near[band] + j + start,
                    sizeof(float) * (PART_LEN - buffered));
      }
      float far[PART_LEN2] = {};
      // With nothing unread, the last block is made readable again, so the far end repeats instead
      // of running dry.
      if (RtCore_available_read(core->farBuf) == 0) RtCore_MoveReadPtr(core->farBuf, -1);
      // One more block back and two read gives the previous and the current block, a net advance
      // of one per pass.
      RtCore_MoveReadPtr(core->farBuf, -1);
      RtCore_ReadBuffer(core->farBuf, nullptr, far, 2);
      float out_block[kAecMaxBands][PART_LEN] = {};
      ProcessBlock(core, far, near_block, out_block);
      for (size_t band = 0; band < numBands; ++band) {
        std::memcpy(core->outputBuffer[band] + core->outputBufferSize, out_block[band],
                    sizeof(float) * PART_LEN);
      }
      core->outputBufferSize += PART_LEN;
      // The carried samples run 0, 32, 64, 96 over four steps. At 96 the first block takes just 32
      // new samples, and the remaining 128 form a second block without any carry.
      if (b == 0 && core->nearendBufferSize == PART_LEN - 32) {
        // The step holds a second whole block.
        blocks = 2;
        start = 32;
        core->nearendBufferSize = 0;
      }
    }
    if (blocks == 1) {
      // The rest of the step grows by 32 each time; for example 32 carried plus 96 new samples
      // fill a block and leave the last 64.
      core->nearendBufferSize += 32;
      for (size_t band = 0; band < numBands; ++band) {
        std::memcpy(core->nearendBuffer[band],
                    near[band] + j + kAecFrameSamples - core->nearendBufferSize,
                    sizeof(float) * core->nearendBufferSize);
      }
    }
    core->sysdelay -= kAecFrameSamples;
    for (size_t band = 0; band < numBands; ++band) {
      // The queue holds 224, 192, 160 and 256 samples here in turn and keeps 64, 32, 0 and 96. It
      // therefore never falls short of 160 and never exceeds the 256 that outputBuffer can hold.
      std::memcpy(out[band] + j, core->outputBuffer[band], sizeof(float) * kAecFrameSamples);
      std::memmove(core->outputBuffer[band], core->outputBuffer[band] + kAecFrameSamples,
                   sizeof(float) * (core->outputBufferSize - kAecFrameSamples));
    }
    core->outputBufferSize -= kAecFrameSamples;
  }
}

}  // namespace pelmor_apm
