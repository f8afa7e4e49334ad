/*
 * Runs one echo canceller handle and decides, frame by frame, which far-end audio reaches the
 * instance and whether near audio is cancelled or passed through. Far frames go to the leak
 * monitor and then either straight to the instance or, once a delay is known in delay-agnostic
 * mode, by way of the aligner, which returns them re-timed during the near call. The cancelled
 * output goes back to the leak monitor, and its result steers the next near frame. The handle
 * keeps a copy of the switches so that a re-init can apply them again. Aec_Create and Aec_Init
 * must come before any audio, because the length checks divide by the band length set in Aec_Init.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/pelmor_aec.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_dump.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_cancellation.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "Pelmor_aec";
constexpr int32_t kBadLength = -2;
constexpr int kSoundCardRate = 48000;
// Number of loud far buffers needed before farLoud is set, about 5 s of 10 ms frames.
constexpr int kFarLoudCountdown = 500;
// Size of the stack buffers that hold one band of 10 ms. A rate of 8 kHz gives 80 samples; 16, 32
// and 48 kHz give 160.
constexpr int kMaxBand = 160;

enum DumpTag : int16_t { kTagFar = 1, kTagNear = 2, kTagReinit = 3 };

// Index of the next set of outer dump files, shared by all handles.
std::atomic<int> g_outer_dump_index{0};

// Tells handles apart in the log; on 64-bit targets only the low 32 bits of the pointer remain.
unsigned HandleId(const AecHandle* h) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h));
}

// min(x, 32767) truncated toward zero, with -32768 below -32768.
void ToS16(const float* in, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    const float v = in[i];
    // NaN is the one value unequal to itself and becomes 0. It and the range limits are handled
    // before the cast, because converting a float that does not fit int16_t is undefined. For
    // example, 40000 gives 32767 and -3.7 gives -3.
    out[i] = v != v ? 0 : v < -32768.f ? -32768 : static_cast<int16_t>(std::min(v, 32767.f));
  }
}

bool Valid(const AecHandle* h) { return h != nullptr && h->instance != nullptr; }

// Sends the handle's stored configuration to the instance, so callers update aecConfig first.
void ApplyConfig(AecHandle* h) {
  AecInst_SetConfig(h->instance,
                    {h->aecConfig.nlpMode, h->aecConfig.skewMode, h->aecConfig.metricsMode},
                    h->aecConfig.delayLogging);
}

bool OuterDumpsOpen(const AecHandle* h) {
  return h->nearDump != nullptr || h->farDump != nullptr || h->outDump != nullptr;
}

}  // namespace

AecHandle* Aec_Create() {
  auto* h = new (std::nothrow) AecHandle();
  if (h == nullptr) return nullptr;
  // Zero is the starting value of nearly every field, including the nested monitor and aligner.
  // The exceptions are set below and must stay after this call.
  std::memset(h, 0, sizeof(AecHandle));
  h->instance = AecInst_Create();
  if (h->instance == nullptr) {
    delete h;
    return nullptr;
  }
  h->farLoudCountdown = kFarLoudCountdown;
  // Negative means that no acoustic delay is known yet; the frame functions test the sign.
  h->alignedDelayMs = -1.f;
  APM_LOG("[AEC] Aec_Create.\n");
  return h;
}

int32_t Aec_Destory(AecHandle* h) {
  if (!Valid(h)) return -1;
  if (h->dumpEnabled) {
    for (FILE** f : {&h->nearDump, &h->farDump, &h->outDump, &h->infoDump}) AecDumpClose(f);
    APM_LOG("[AEC] dump files are closed, outer, %d, %0x.\n", g_outer_dump_index.load(),
            HandleId(h));
  }
  AecInst_Free(h->instance);
  delete h;
  g_outer_dump_index = 0;
  APM_LOG("[AEC] Aec_Destory.\n");
  return 0;
}

// The instance is initialised first, so a refused rate returns its code with the handle's fields
// unchanged. Delay-agnostic mode is switched off here, so it has to be requested after this call.
// The hardware canceller and dump settings keep their values.
int32_t Aec_Init(AecHandle* h, int32_t sampleRate, int32_t nlpmode, int32_t enable_speex) {
  if (!Valid(h)) return -1;
  const int32_t result = AecInst_Init(h->instance, sampleRate, kSoundCardRate);
  if (result != 0) return result;
  h->sampleRate = sampleRate;
  h->enable_speex = enable_speex;
  h->extended_filter = 1;
  h->delay_agnostic = 0;
  h->nlpmode = nlpmode;
  h->aecConfig = {static_cast<int16_t>(nlpmode), 0, 0, 1};
  ApplyConfig(h);
  h->frameSamples = sampleRate / 100;
  // Bands are 16 kHz wide in sample rate: 48000 gives 3 bands of 160 samples, while 8000 gives a
  // single band of 80.
  h->numBands = sampleRate <= 16000 ? 1 : sampleRate / 16000;
  h->bandSamples = h->frameSamples / h->numBands;
  APM_LOG("[AEC] Aec_Init.\n");
  // The monitor and aligner see only band 0, so they run at the rate of one band: 16000 for 48 kHz
  // input, 8000 for 8 kHz.
  const int band_rate = h->bandSamples * 100;
  h->leakMonitor.far_rate = band_rate;
  h->leakMonitor.near_rate = band_rate;
  ECLeak_reset(&h->leakMonitor);
  ECLeak_cfg(&h->leakMonitor);
  ECAlign& al = h->aligner;
  al.oriFs = band_rate;
  al.tbiFs = band_rate;
  al.framelen = h->bandSamples;
  al.marginms = 30;
  al.usebufrear = 0;
  // A preset from 0 to 3 chosen earlier survives a new Aec_Init; anything else falls back to 0.
  if (al.preset < 0 || al.preset > 3) al.preset = 0;
  ECAlign_cfg(&al);
  ECAlign_reset(&al);
  h->alignedDelayMs = -1.f;
  return 0;
}

int32_t Aec_set_config(AecHandle* h, int32_t nlpmode, int32_t skewMode, int32_t metricsMode,
                       int32_t delayLogging) {
  if (!Valid(h)) return -1;
  // Both copies of the mode are written, so Pelmor_Aec_Process finds no difference between them
  // and does not apply the configuration a second time.
  h->nlpmode = nlpmode;
  h->aecConfig = {static_cast<int16_t>(nlpmode), static_cast<int16_t>(skewMode),
                  static_cast<int16_t>(metricsMode), delayLogging};
  APM_LOG("[AEC] Aec_set_config:log %d,nlpmode %d \n", delayLogging, nlpmode);
  return AecInst_SetConfig(h->instance,
                           {h->aecConfig.nlpMode, h->aecConfig.skewMode, h->aecConfig.metricsMode},
                           delayLogging);
}

int32_t Aec_SetEnableSpeex(AecHandle* h, int32_t on) {
  if (!Valid(h)) return -1;
  h->enable_speex = on;
  return AecInst_SetSpeex(h->instance, on);
}

int32_t Aec_SetExtendedFilter(AecHandle* h, int32_t on) {
  if (!Valid(h)) return -1;
  h->extended_filter = on;
  return AecInst_SetExtendedFilter(h->instance, on);
}

int32_t Aec_SetRefineFilter(AecHandle* h, int32_t on) {
  if (!Valid(h)) return -1;
  h->refine_filter = on;
  return AecInst_SetRefinedFilter(h->instance, on);
}

int32_t Aec_SetDelayAgnostic(AecHandle* h, int32_t mode) {
  if (!Valid(h)) return -1;
  h->delay_agnostic = mode;
  APM_LOG("[AEC] Aec_SetDelayAgnostic:mode %d \n", mode);
  return AecInst_SetDelayAgnostic(h->instance, mode);
}

int32_t Aec_SetAlignPreset(AecHandle* h, int32_t preset) {
  if (!Valid(h)) return -1;
  const int32_t old = h->aligner.preset;
  h->aligner.preset = preset;
  if (ECAlign_cfg(&h->aligner) != 0) {
    // Puts the previous number back so that the handle does not keep a preset the aligner refused.
    h->aligner.preset = old;
    return -1;
  }
  return 0;
}

// With 1, near frames pass through and far frames are not fed to the instance, until a leak is
// noted. That note is not cleared here, so after a leak the software canceller keeps running even
// if 1 is set again.
int32_t IsHardAecUsed(AecHandle* h, int32_t used) {
  if (!Valid(h)) return -1;
  h->hardAecUsed = used;
  APM_LOG("[AEC] IsHardAecUsed: %d \n", used);
  return 0;
}

int32_t Aec_ReInitFarendBuffer(AecHandle* h) {
  if (!Valid(h)) return -1;
  APM_LOG("[AEC] Aec_ReInitFarendBuffer.\n");
  return AecInst_ResetFarend(h->instance);
}

// Only arms the request. The re-init itself happens in Pelmor_Aec_Process, ahead of the next near
// frame that the software canceller handles.
int32_t Aec_SetReinit(AecHandle* h, int32_t value) {
  if (!Valid(h)) return -1;
  h->enable_reinit = value;
  APM_LOG("[AEC] Aec_SetReinit.\n");
  return 0;
}

int32_t Aec_EnableAudioDump(AecHandle* h, int32_t on) {
  if (!Valid(h)) return -1;
  h->dumpEnabled = on;
  AecInst_SetDump(h->instance, on, h->enable_reinit);
  // Turning dumps on again keeps the files that are already open. The index is drawn once, so the
  // four files of one set share a number.
  if (on && !OuterDumpsOpen(h)) {
    const int index = g_outer_dump_index.fetch_add(1);
    h->nearDump = AecDumpOpen("near_outer_%d.pcm", index);
    h->farDump = AecDumpOpen("far_outer_%d.pcm", index);
    h->outDump = AecDumpOpen("out_outer_%d.pcm", index);
    h->infoDump = AecDumpOpen("aec_info_%d.log", index);
    APM_LOG("[AEC] dump files are created, outer, %d, %0x.\n", index, HandleId(h));
  }
  APM_LOG("[AEC] Aec_EnableAudioDump %d.\n", on);
  return 0;
}

int32_t Aec_BufferFarend(AecHandle* h, const float* far, int32_t len) {
  if (!Valid(h)) return -1;
  // The upper limit protects lastFar, which receives all len samples, while the instance and the
  // dump take only the first band.
  if (len <= 0 || len % h->bandSamples != 0 || len > kAecLastFarSize) return kBadLength;
  if (h->dumpEnabled) {
    AecDumpWrite(h->farDump, far, h->bandSamples);
    AecDumpTag(h->infoDump, kTagFar);
  }
  if (h->hardAecUsed == 0 || h->hardAecLeak) {
    AecInst_BufferFarend(h->instance, far, static_cast<int16_t>(h->bandSamples));
  }
  std::memcpy(h->lastFar, far, sizeof(float) * len);
  if (h->processStarted) {
    // Up to 128 samples (the whole frame at 8 kHz).
    const int n = std::min<int>(len, 128);
    float m = 0.f;
    for (int i = 0; i < n; ++i) m += std::fabs(far[i]);
    m /= n;
    // The level rises fast and falls slowly. From 100, a buffer averaging 1000 lifts it to 910,
    // and a silent one after that lowers it only to 819.
    h->farLevel = m > h->farLevel ? 0.9f * m + 0.1f * h->farLevel : 0.1f * m + 0.9f * h->farLevel;
    // Only buffers with a level above 500 count, and they need not follow each other. The test for
    // a positive count stops the countdown at zero, and farLoud then stays set.
    if (h->farLevel > 500.f && h->farLoudCountdown > 0 && --h->farLoudCountdown == 0) {
      h->farLoud = 1;
    }
  }
  return 0;
}

// Initialises the instance again at the stored rate and then repeats each switch from the handle's
// copies, so settings made since Aec_Init carry over.
int32_t Aec_ReInit(AecHandle* h) {
  if (!Valid(h)) return -1;
  if (AecInst_Init(h->instance, h->sampleRate, kSoundCardRate) != 0) return 0;
  APM_LOG(
      "[AEC] Aec_ReInit: enable_reinit = %d, delay_agnostic = %d, extended_filter = %d, "
      "refine_filter = %d, enable_speex = %d \n",
      h->enable_reinit, h->delay_agnostic, h->extended_filter, h->refine_filter, h->enable_speex);
  h->aecConfig.nlpMode = static_cast<int16_t>(h->nlpmode);
  ApplyConfig(h);
  AecInst_SetSpeex(h->instance, h->enable_speex);
  AecInst_SetRefinedFilter(h->instance, h->refine_filter);
  AecInst_SetExtendedFilter(h->instance, h->extended_filter);
  AecInst_SetDelayAgnostic(h->instance, h->delay_agnostic);
  AecInst_SetDump(h->instance, h->dumpEnabled, h->enable_reinit);
  if (h->dumpEnabled) AecDumpTag(h->infoDump, kTagReinit);
  // Cleared once the init has succeeded; after a failed one the request stays pending and the next
  // near frame tries again.
  h->enable_reinit = 0;
  return 0;
}

int32_t Pelmor_Aec_Process(AecHandle* h, const float* const* near, int32_t numBands,
                           float* const* out, int32_t len, int16_t delayMs, int32_t skew) {
  if (!Valid(h)) return -1;
  if (len <= 0 || len % h->bandSamples != 0) return kBadLength;
  // Set after the length check, so a rejected frame does not start the far level measurement in
  // Aec_BufferFarend.
  h->processStarted = 1;
  if (!h->delayFound && h->farLoud && h->delay_agnostic) {
    AecInst_SetConfig(h->instance, {0, h->aecConfig.skewMode, h->aecConfig.metricsMode},
                      h->aecConfig.delayLogging);
  } else if (h->aecConfig.nlpMode != h->nlpmode) {
    h->aecConfig.nlpMode = static_cast<int16_t>(h->nlpmode);
    APM_LOG("[AEC] Pelmor_Aec_Process:changeback to nlpmode %d \n", h->nlpmode);
    ApplyConfig(h);
  }
  // The software canceller runs unless a hardware one is in use and no leak has been noted.
  if (h->hardAecUsed != 1 || h->hardAecLeak) {
    if (h->enable_reinit) {
      Aec_ReInit(h);
      Aec_BufferFarend(h, h->lastFar, h->bandSamples);
      APM_LOG("[AEC] Pelmor_Aec_ReInit.\n");
    }
    if (h->dumpEnabled) {
      AecDumpWrite(h->nearDump, near[0], h->bandSamples);
      AecDumpTag(h->infoDump, kTagNear);
    }
    const int32_t r = AecInst_Process(h->instance, near, numBands, out,
                                      static_cast<int16_t>(h->bandSamples), delayMs, skew);
    if (r != 0) return r;
  } else {
    for (int b = 0; b < numBands; ++b) {
      // Callers may process in place, and memcpy must not be given the same buffer as source and
      // destination.
      if (out[b] != near[b]) std::memcpy(out[b], near[b], sizeof(float) * h->bandSamples);
    }
    // echoLeakMs still holds the previous frame's value here, because Aec_ProcessNearend updates
    // it after this call. More than 200 ms of leaked echo sets hardAecLeak; this frame has already
    // passed through, and from the next one on the instance gets far and near audio.
    if (h->echoLeakMs > 200 && h->hardAecUsed == 1) {
      h->hardAecLeak = 1;
      APM_LOG("[AEC] hard aec have echo leak %d\n", h->echoLeakMs);
    }
  }
  // Written on both paths, so passed-through frames appear here although the near dump leaves them
  // out.
  if (h->dumpEnabled && h->outDump != nullptr) AecDumpWrite(h->outDump, out[0], h->bandSamples);
  return 0;
}

int32_t Aec_ProcessFarend(AecHandle* h, const float* far, int32_t len) {
  if (!Valid(h)) return -1;
  // Takes exactly one band, unlike Aec_ProcessNearend, whose len is the whole frame: 160 against
  // 480 at 48 kHz.
  if (len != h->bandSamples) return kBadLength;
  int16_t far16[kMaxBand];
  ToS16(far, len, far16);
  ECLeak_profar(&h->leakMonitor, far16, len);
  if (h->delay_agnostic) {
    // The leak monitor has just handled this frame, and the aligner's second stage is given its
    // fingerprints.
    fpcertify_sharefar(&h->aligner.second.fp, &h->leakMonitor.fp);
    ECAlign_profar(&h->aligner, far16, len);
    // With a known delay the instance gets the re-timed far end from Aec_ProcessNearend instead;
    // buffering the frame here as well would feed it twice. The frame is still counted for the
    // status.
    if (h->alignedDelayMs >= 0.f) {
      ++h->farFrames;
      return 0;
    }
  }
  Aec_BufferFarend(h, far, len);
  ++h->farFrames;
  return 0;
}

int32_t Aec_ProcessNearend(AecHandle* h, const float* const* near, int32_t numBands,
                           float* const* out, int32_t len, int16_t delayMs, int32_t skew) {
  if (!Valid(h)) return -1;
  if (numBands != h->numBands || len != h->frameSamples) return kBadLength;
  const int band = h->bandSamples;
  if (h->delay_agnostic) {
    // Zeroed: the optimiser cannot see that ToS16 fills the `band` samples read below.
    int16_t near16[kMaxBand] = {};
    int16_t aligned16[kMaxBand];
    float aligned[kMaxBand];
    ToS16(near[0], band, near16);
    // Returns the delay in milliseconds, negative while unknown, and fills aligned16 with the far
    // end that belongs to this near frame.
    const float d = ECAlign_pronear(&h->aligner, aligned16, band, near16, band);
    for (int i = 0; i < band; ++i) aligned[i] = aligned16[i];
    // Tests the delay from the previous frame, and the branch below needs that same value to be
    // negative, so the aligned frame is buffered at most once per call.
    if (h->alignedDelayMs >= 0.f) Aec_BufferFarend(h, aligned, band);
    // The moment the delay is first known, or known again after being lost. Far audio buffered so
    // far was not re-timed, so it is dropped before the first aligned frame goes in; the other
    // order would drop that frame too. A delay of 120 ms also re-initialises the whole instance,
    // one of 60 ms does not.
    if (d >= 0.f && h->alignedDelayMs < 0.f) {
      AecInst_SetMdfBlocks(h->instance, 10);
      Aec_ReInitFarendBuffer(h);
      if (d >= 100.f) Aec_ReInit(h);
      Aec_BufferFarend(h, aligned, band);
      h->delayFound = 1;
    }
    if (h->aligner.realign != kRealignNone) AecInst_RestartHold(h->instance);
    // Stored last because the branches above need the previous value to detect the change.
    h->alignedDelayMs = d;
  }
  Pelmor_Aec_Process(h, near, numBands, out, len, delayMs, skew);
  int16_t out16[kMaxBand];
  ToS16(out[0], band, out16);
  // Checks what the listener would get, cancelled or passed through, against the far end given to
  // the monitor in Aec_ProcessFarend.
  h->leakThisFrame = static_cast<float>(ECLeak_pronear(&h->leakMonitor, out16, band));
  h->echoLeakMs = static_cast<int32_t>(h->leakMonitor.echoms);
  // Share of the active far-end time in which echo was found: 50 ms out of 1000 gives 0.05. The
  // small constant avoids a division by zero before any far end was active.
  h->echoLeakRatio = h->leakMonitor.echoms / (h->leakMonitor.faractivems + 0.0001f);
  ++h->nearFrames;
  return 0;
}

int32_t Aec_GetStatus(AecHandle* h, AecStatus* status) {
  if (!Valid(h) || status == nullptr) return -1;
  AecInstStatus s;
  AecInst_GetStatus(h->instance, &s);
  // Fields that are not assigned below, such as the reserved ones, read as zero.
  std::memset(status, 0, sizeof(*status));
  status->dominantPartition = s.dominantPartition;
  status->minusOne = -1;
  status->echoState = s.echoState;
  status->suppressedMean = s.suppressedMean;
  status->mdfResetCount = s.mdfResetCount;
  status->erlAverage = s.metrics.erl.average;
  status->erleAverage = s.metrics.erle.average;
  status->aNlpAverage = s.metrics.aNlp.average;
  status->delayLogging = s.delayLogging;
  status->hardAecUsed = h->hardAecUsed;
  status->delayAgnostic = s.delayAgnostic;
  status->extendedFilter = s.extendedFilter;
  status->refinedFilter = s.refinedFilter;
  status->numPartitions = s.numPartitions;
  status->extremeDivergence = s.extremeDivergence;
  status->enableSpeex = s.enableSpeex;
  status->outMax = s.outMax;
  status->farFreeBlocks = s.farFreeBlocks;
  if (h->delay_agnostic) {
    // Counts far calls minus near calls, so 105 far and 100 near frames give 5. Without
    // delay-agnostic mode the instance supplies its own figure.
    status->frameDifference = h->farFrames - h->nearFrames;
    // Fractions are cut off, so 87.6 reads as 87, and an unknown delay of -1 stays -1.
    status->alignedDelay = static_cast<int32_t>(h->alignedDelayMs);
  } else {
    status->frameDifference = s.farAhead;
    status->alignedDelay = -1;
  }
  status->echoLeakMs = h->echoLeakMs;
  status->echoLeakRatio = h->echoLeakRatio;
  status->nearRatioMean = s.nearRatioMean;
  status->last = s.last;
  return 0;
}

}  // namespace pelmor_apm
