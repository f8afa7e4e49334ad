/*
 * Cuts loudspeaker samples into blocks for the core, then picks a delay for each near-end frame
 * and has the core cancel the echo at that delay. AecInst_BufferFarend adds what it writes to the
 * core's system delay; AecInst_Process compares that count with the reported delay to steer
 * knownDelay. ProcessFrame chooses the extended or normal path from a core flag, and WatchOutput
 * may afterwards empty the far buffer. AecInst_Init must succeed first, because configuration,
 * buffering, processing and metrics check the marker it sets. The output peak is shared by all
 * instances, hence atomic; the other state belongs to one instance.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_cancellation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/skew_resampler.h"
#include "common/audio/ring_buffer.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "echo_cancellation_pelmor";
// Create zeroes the instance, so a nonzero marker tells an initialised one from a new one.
constexpr int16_t kInitMarker = 42;
constexpr int kFarPreBufferSize = 896;
// Room for three 160-sample frames, while the pairing at 8 kHz works on one at a time.
constexpr int kPairRingSize = 480;
constexpr int kOutWatchFrames = 500;

// Largest output sample of all instances in the current 500-frame window.
std::atomic<int16_t> g_running_max{0};

bool ValidRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

// The delay-change rule shared by both modes: a steady offset of the filtered delay from the
// known one for more than 25 frames moves the known delay.
void TrackDelay(AecInstance* inst, int high, int low, int back_off) {
  // The band between low and high is a dead zone, and back_off lies inside it, so a move ends the
  // drift. With 224, 96 and 160, a filtered delay of 300 against a known 0 moves the known delay
  // to 140; the difference is then 160, and the next frame clears the count. A jump straight from
  // one side of the band to the other restarts the count.
  const int d = inst->filteredDelay - inst->knownDelay;
  if (d > high) {
    inst->delayChangeCount = inst->previousDelayDiff < low ? 0 : inst->delayChangeCount + 1;
  } else if (d < low && inst->knownDelay > 0) {
    inst->delayChangeCount = inst->previousDelayDiff > high ? 0 : inst->delayChangeCount + 1;
  } else {
    inst->delayChangeCount = 0;
  }
  inst->previousDelayDiff = static_cast<int16_t>(d);
  if (inst->delayChangeCount > 25) {
    inst->knownDelay = std::max(inst->filteredDelay - back_off, 0);
  }
}

void CopyBands(const float* const* near, int numBands, float* const* out, int count) {
  for (int b = 0; b < numBands; ++b) {
    // Callers may process in place. Equal pointers need no copy, and memcpy must not be given
    // overlapping ranges.
    if (near[b] != out[b]) std::memcpy(out[b], near[b], sizeof(float) * count);
  }
}

void ProcessExtended(AecInstance* inst, const float* const* near, int numBands, float* const* out,
                     int count, int delay) {
  AecCore* core = inst->core;
  // A delay of 500 ms or more is replaced by 10 ms, not clamped: 499 stays 499, but 500 becomes
  // 10. The normal path clamps instead.
  inst->reportedDelayMs = static_cast<int16_t>(delay < 500 ? delay : 10);
  // Until far-end audio has arrived there is no echo reference, so the near end passes through.
  if (!inst->farStarted) {
    CopyBands(near, numBands, out, count);
    return;
  }
  ++inst->processedFrames;
  if (inst->startupPhase) {
    const int startup_size_ms = std::max<int>(inst->reportedDelayMs, 10);
    // One-time alignment on the first frame after the far end starts. A 40 ms delay at 16 kHz
    // gives 40 * 2 * 8 = 640 samples; with 1280 buffered, (1280 - 640) / 128 = 5 blocks are
    // skipped. With less buffered than the target the count turns negative.
    const int target_delay = startup_size_ms * inst->rate_factor * 8;
    const int sysdelay = AecCore_Sysdelay(core);
    const int overhead_elements = (sysdelay - target_delay) / PART_LEN;
    APM_LOG(
        "[core] target_delay = %d, startup_size_ms = %d, self->rate_factor = %d, sysdelay = %d, "
        "overhead_elements = %d\n",
        target_delay, startup_size_ms, inst->rate_factor, sysdelay, overhead_elements);
    AecCore_MoveFarBuffer(core, overhead_elements);
    inst->startupPhase = 0;
  }
  // Reported delay in samples minus what is already buffered. Below one block the filtered and
  // known delays are left alone.
  int cur = inst->reportedDelayMs * 8 * inst->rate_factor - AecCore_Sysdelay(core);
  if (cur >= PART_LEN) {
    cur += kAecFrameSamples * inst->rate_factor - (inst->resampleOn ? 1 : 0);
    if (inst->filteredDelay < 0) {
      // Init sets the filtered delay to -1 for "no estimate yet". The first estimate takes half
      // the measured value, so one outlier counts less.
      inst->filteredDelay = static_cast<int16_t>(std::max(0, cur / 2));
    } else {
      // A slow average: 400 with a new value of 600 gives about 410. The int16 cast drops the
      // fraction, so a rise of less than 20 samples has no effect.
      inst->filteredDelay = static_cast<int16_t>(std::max(
          0, static_cast<int>(static_cast<int16_t>(0.95f * inst->filteredDelay + 0.05f * cur))));
    }
    TrackDelay(inst, 384, 128, 256);
  }
  AecCore_ProcessFrames(core, near, static_cast<size_t>(numBands), static_cast<size_t>(count),
                        std::max(inst->knownDelay, 0), out);
}

int32_t ProcessNormal(AecInstance* inst, const float* const* near, int numBands, float* const* out,
                      int count, int delay, int32_t skew) {
  AecCore* core = inst->core;
  int32_t result = kAecInstOk;
  // Clamped to 500 and then raised by 10, so a report of 600 counts as 510 ms.
  inst->reportedDelayMs = static_cast<int16_t>(std::min(delay, 500) + 10);
  if (inst->skewMode) {
    // The first 25 frames are only counted; no skew is taken from them.
    if (inst->skewFrames < 25) {
      ++inst->skewFrames;
    } else {
      float estimate = 0.f;
      if (skew_get(inst->resampler, skew, &estimate) != 0) {
        // A failed estimate counts as no skew and turns the result into a warning, but the frame
        // is still processed.
        estimate = 0.f;
        result = kAecInstBadParameterWarning;
      }
      // The divisor is the number of device samples per frame: 48000 / 16000 * 160 = 480. An
      // estimate of 2 samples gives about 0.004, above the 0.001 needed to switch resampling on.
      inst->skew = estimate / (inst->rateRatio * count);
      inst->resampleOn = std::fabs(inst->skew) >= 0.001f;
      inst->skew = std::min(1.f, std::max(-0.5f, inst->skew));
    }
  }
  // One block at least: at rate factor 2 a 160-sample frame would count 0 blocks and never
  // leave start-up, passing the near end through for good.
  const int blocks = std::max(1, count / (kAecFrameSamples * inst->rate_factor));
  // The near end passes through unchanged until the far buffer holds the wanted number of blocks.
  if (inst->startupPhase) {
    CopyBands(near, numBands, out, count);
    const int reported = inst->reportedDelayMs;
    if (inst->checkingStartup) {
      ++inst->startupFrames;
      // The first delay of a run becomes its reference. A delay that fails the test below clears
      // the count, so the next frame starts a new run.
      if (inst->stableCount == 0) {
        inst->firstDelayMs = static_cast<int16_t>(reported);
        inst->stableSum = 0;
      }
      // The tolerance is 20 percent of the new delay, but at least 8 ms. Against a reference of
      // 50, a delay of 60 passes (10 < 12) and 65 fails (15 against 13).
      if (std::abs(inst->firstDelayMs - reported) < std::max(0.2f * reported, 8.f)) {
        inst->stableSum += reported;
        ++inst->stableCount;
      } else {
        inst->stableCount = 0;
      }
      if (inst->stableCount * blocks >= 6) {
        // Three quarters of the mean delay, in 128-sample blocks. Six frames of 50 ms at 16 kHz
        // give 3 * 300 * 2 * 8 / (512 * 6) = 4 after truncation. The cap of 62 bounds the target.
        inst->startupBlocks =
            std::min(3 * inst->stableSum * inst->rate_factor * 8 / (512 * inst->stableCount), 62);
        inst->checkingStartup = 0;
      } else if (inst->startupFrames * blocks > 50) {
        // Without a steady run within 50 blocks, the latest delay alone decides: 50 ms at rate
        // factor 2 gives 7. This keeps a jittery delay report from holding up start-up.
        inst->startupBlocks = std::min(reported * inst->rate_factor * 3 / 40, 62);
        inst->checkingStartup = 0;
      }
    }
    if (!inst->checkingStartup) {
      // Compares whole buffered blocks with the target. A surplus is skipped at once; with a
      // shortage start-up goes on until more far-end audio arrives.
      const int e = AecCore_Sysdelay(core) / PART_LEN - inst->startupBlocks;
      if (e == 0) {
        inst->startupPhase = 0;
      } else if (e > 0) {
        AecCore_MoveFarBuffer(core, e);
        inst->startupPhase = 0;
      }
    }
    return result;
  }
  // The frame about to be processed is counted in, less one sample while resampling is on.
  int cur = inst->reportedDelayMs * 8 * inst->rate_factor - AecCore_Sysdelay(core) +
            kAecFrameSamples * inst->rate_factor - (inst->resampleOn ? 1 : 0);
  // Too much is buffered for the reported delay, so one block is skipped. Adding the returned
  // count, not a fixed 1, keeps cur in line with the move that was made.
  if (cur < PART_LEN) cur += PART_LEN * AecCore_MoveFarBuffer(core, 1);
  // The -1 set by Init counts as 0 here, so a first value of 400 gives 80. The new value weighs
  // 0.2 against 0.05 in the extended path, so this average follows changes faster.
  inst->filteredDelay = static_cast<int16_t>(std::max(
      0, static_cast<int>(
             static_cast<int16_t>(0.8f * std::max<int>(inst->filteredDelay, 0) + 0.2f * cur))));
  TrackDelay(inst, 224, 96, 160);
  AecCore_ProcessFrames(core, near, static_cast<size_t>(numBands), static_cast<size_t>(count),
                        inst->knownDelay, out);
  return result;
}

int32_t ProcessFrame(AecInstance* inst, const float* const* near, int numBands, float* const* out,
                     int count, int delay, int32_t skew) {
  // The flag is read for each frame, so a change takes effect with the next one. The extended path
  // reports no warnings.
  if (inst->core->extendedFilter) {
    ProcessExtended(inst, near, numBands, out, count, delay);
    return kAecInstOk;
  }
  return ProcessNormal(inst, near, numBands, out, count, delay, skew);
}

void WatchOutput(AecInstance* inst, const float* out0, int count) {
  int16_t peak = 0;
  for (int i = 0; i < count; ++i) {
    // The limit keeps the cast to int16 in range for samples beyond full scale.
    const float a = std::min(32767.f, std::fabs(out0[i]));
    peak = std::max<int16_t>(peak, static_cast<int16_t>(a));
  }
  int16_t seen = g_running_max.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this peak is stored or another instance
  // has stored one at least as large.
  while (peak > seen && !g_running_max.compare_exchange_weak(seen, peak)) {
  }
  if (++inst->outFrames < kOutWatchFrames) return;
  inst->outFrames = 0;
  // Taking the peak also clears it for all instances, so each window starts from whichever
  // instance last finished one.
  inst->outMax = g_running_max.exchange(0);
  const int ahead = inst->farFrames - inst->processedFrames;
  // The test is on growth of the lead since the last window, not on the lead itself: a constant
  // offset is harmless. More than 20 buffered blocks are needed as well.
  if (ahead - inst->lastFarAhead >= 21 && AecCore_FarBufferBlocks(inst->core) > 20) {
    // With the flag cleared, the extended path copies near to out until the next far-end frame
    // sets it again.
    inst->farStarted = 0;
    AecCore_ResetFarBuffer(inst->core);
    inst->farFrames = 0;
    inst->processedFrames = 0;
    APM_LOG("there is bigger diff far buffer reset\n");
  }
  inst->lastFarAhead = ahead;
}

}  // namespace

AecInstance* AecInst_Create() {
  auto* inst = new AecInstance();
  // All pointers are null before the parts are created, so the failure path below hands
  // AecInst_Free defined values. The marker is 0 too, which makes the checked calls refuse until
  // Init.
  std::memset(inst, 0, sizeof(AecInstance));
  inst->core = AecCore_Create();
  inst->resampler = skew_resampler_create();
  inst->farPreBuf = RtCore_CreateBuffer(kFarPreBufferSize, sizeof(float));
  inst->nearRing = RtCore_CreateBuffer(kPairRingSize, sizeof(float));
  inst->outRing = RtCore_CreateBuffer(kPairRingSize, sizeof(float));
  if (inst->core == nullptr || inst->resampler == nullptr || inst->farPreBuf == nullptr ||
      inst->nearRing == nullptr || inst->outRing == nullptr) {
    AecInst_Free(inst);
    return nullptr;
  }
  return inst;
}

void AecInst_Free(AecInstance* inst) {
  if (inst == nullptr) return;
  RtCore_FreeBuffer(inst->farPreBuf);
  RtCore_FreeBuffer(inst->nearRing);
  RtCore_FreeBuffer(inst->outRing);
  AecCore_Free(inst->core);
  skew_resampler_free(inst->resampler);
  delete inst;
}

int32_t AecInst_Init(AecInstance* inst, int32_t sampleRate, int32_t deviceRate) {
  if (inst == nullptr) return -1;
  if (!ValidRate(sampleRate) || deviceRate < 1 || deviceRate > 96000) return kAecInstBadParameter;
  if (AecCore_Init(inst->core, sampleRate) != 0) return kAecInstInitFailed;
  if (skew_resampler_init(inst->resampler, deviceRate) != 0) return kAecInstInitFailed;
  RtCore_InitBuffer(inst->farPreBuf);
  // Stepping back one block makes 128 samples of history readable, so the first 256-sample window
  // is complete after 128 new samples.
  RtCore_MoveReadPtr(inst->farPreBuf, -PART_LEN);
  inst->initMarker = kInitMarker;
  inst->sampleRate = sampleRate;
  // Rates of 32 and 48 kHz are handled as bands at 16 kHz, so the rate factor is 1 at 8 kHz and 2
  // at all others.
  inst->splitRate = sampleRate >= 32000 ? 16000 : sampleRate;
  inst->deviceRate = deviceRate;
  inst->rateRatio = static_cast<float>(deviceRate) / inst->splitRate;
  inst->rate_factor = inst->splitRate / 8000;
  inst->reportedDelayMs = 0;
  inst->filteredDelay = -1;
  inst->knownDelay = 0;
  inst->delayChangeCount = 0;
  inst->previousDelayDiff = 0;
  inst->checkingStartup = 1;
  // Start-up is left out only when the extended filter is off and delay-agnostic mode is on. The
  // flags are read here, so changing them later does not alter the phase already chosen.
  inst->startupPhase = inst->core->extendedFilter || !inst->core->delayAgnostic;
  inst->startupBlocks = inst->stableCount = inst->stableSum = 0;
  inst->firstDelayMs = inst->startupFrames = 0;
  inst->farStarted = 0;
  inst->skewMode = 0;
  inst->skewFrames = 0;
  inst->resampleOn = 0;
  inst->skew = 0.f;
  // Suppression mode 2, metrics off, delay logging on. A configuration set before Init is
  // overwritten, so AecInst_SetConfig belongs after it.
  AecCore_SetConfig(inst->core, 2, 0, 1);
  inst->outMax = 0;
  inst->outFrames = 0;
  inst->farFrames = inst->processedFrames = inst->lastFarAhead = 0;
  RtCore_InitBuffer(inst->nearRing);
  RtCore_InitBuffer(inst->outRing);
  std::memset(inst->nearBands, 0, sizeof(inst->nearBands));
  std::memset(inst->outBands, 0, sizeof(inst->outBands));
  return kAecInstOk;
}

int32_t AecInst_SetConfig(AecInstance* inst, AecInstConfig config, int32_t delayLogging) {
  if (inst == nullptr) return -1;
  if (inst->initMarker != kInitMarker) return kAecInstNotInitialised;
  if (config.skewMode < 0 || config.skewMode > 1) return kAecInstBadParameter;
  inst->skewMode = config.skewMode;
  if (config.nlpMode < 0 || config.nlpMode > 6 ||
      (config.metricsMode != 0 && config.metricsMode != 1) || delayLogging < 0 ||
      delayLogging > 1) {
    return kAecInstBadParameter;
  }
  AecCore_SetConfig(inst->core, config.nlpMode, config.metricsMode, delayLogging);
  return kAecInstOk;
}

int32_t AecInst_SetSpeex(AecInstance* inst, int value) {
  if (inst == nullptr) return -1;
  AecCore_SetSpeex(inst->core, value);
  return 0;
}

// Like the neighbouring setters, this passes the value on without checking the marker, so it is
// also accepted before Init.
int32_t AecInst_SetExtendedFilter(AecInstance* inst, int value) {
  if (inst == nullptr) return -1;
  AecCore_SetExtendedFilter(inst->core, value);
  return 0;
}

int32_t AecInst_SetRefinedFilter(AecInstance* inst, int value) {
  if (inst == nullptr) return -1;
  AecCore_SetRefinedFilter(inst->core, value);
  return 0;
}

int32_t AecInst_SetDelayAgnostic(AecInstance* inst, int value) {
  if (inst == nullptr) return -1;
  AecCore_SetDelayAgnostic(inst->core, value);
  return 0;
}

int32_t AecInst_SetMdfBlocks(AecInstance* inst, int blocks) {
  if (inst == nullptr) return -1;
  return AecCore_SetMdfBlocks(inst->core, blocks);
}

int32_t AecInst_RestartHold(AecInstance* inst) {
  if (inst == nullptr) return -1;
  AecCore_RestartHold(inst->core);
  return 0;
}

// Leaves the samples waiting in farPreBuf and the frame counters untouched; only the core's blocks
// are dropped.
int32_t AecInst_ResetFarend(AecInstance* inst) {
  if (inst == nullptr) return -1;
  inst->farStarted = 0;
  AecCore_ResetFarBuffer(inst->core);
  return 0;
}

int32_t AecInst_SetDump(AecInstance* inst, int on, int reinit) {
  if (inst == nullptr) return -1;
  AecCore_SetDump(inst->core, on, reinit);
  return 0;
}

int32_t AecInst_BufferFarend(AecInstance* inst, const float* far, int16_t count) {
  if (inst == nullptr) return -1;
  if (far == nullptr) return kAecInstNullPointer;
  if (inst->initMarker != kInitMarker) return kAecInstNotInitialised;
  if (count != 80 && count != 160) return kAecInstBadParameter;
  float resampled[kSkewMaxFrame + 8];
  const float* samples = far;
  int n = count;
  // The skew comes from an earlier near-end frame of the normal path, so a change there affects
  // the next far-end frame.
  if (inst->skewMode && inst->resampleOn) {
    int16_t in16[160], out16[kSkewMaxFrame + 8];
    for (int i = 0; i < count; ++i) {
      in16[i] = static_cast<int16_t>(std::min(32767.f, std::max(-32768.f, far[i])));
    }
    int out_count = 0;
    // If resampling fails, samples and n still describe the original frame, and that is buffered
    // instead.
    if (skew_resample_linear(inst->resampler, in16, count, inst->skew, out16, &out_count) == 0) {
      for (int i = 0; i < out_count; ++i) resampled[i] = out16[i];
      samples = resampled;
      n = out_count;
    }
  }
  inst->farStarted = 1;
  // Counts the samples really written, after resampling, because the delay logic subtracts this
  // figure from the reported delay.
  AecCore_SetSysdelay(inst->core, AecCore_Sysdelay(inst->core) + n);
  RtCore_WriteBuffer(inst->farPreBuf, samples, static_cast<size_t>(n));
  float window[PART_LEN2];
  // The core gets the newer half of each 256-sample window, and stepping back keeps that half as
  // history for the next. Frames of 160 samples yield 1, 1, 1 and 2 blocks, five for every four
  // frames.
  while (RtCore_available_read(inst->farPreBuf) >= PART_LEN2) {
    RtCore_ReadBuffer(inst->farPreBuf, nullptr, window, PART_LEN2);
    AecCore_BufferFarendBlock(inst->core, window + PART_LEN);
    RtCore_MoveReadPtr(inst->farPreBuf, -PART_LEN);
  }
  ++inst->farFrames;
  return kAecInstOk;
}

int32_t AecInst_Process(AecInstance* inst, const float* const* near, int numBands,
                        float* const* out, int16_t count, int16_t delayMs, int32_t skew) {
  if (inst == nullptr) return -1;
  if (out == nullptr || near == nullptr) return kAecInstNullPointer;
  if (inst->initMarker != kInitMarker) return kAecInstNotInitialised;
  // Below 160 samples per band only the 8 kHz pairing forms whole frames for the core.
  if ((count != 80 && count != 160) || (count == 80 && inst->sampleRate != 8000) || numBands < 1 ||
      numBands > kAecMaxBands) {
    return kAecInstBadParameter;
  }
  int32_t result = kAecInstOk;
  int delay = delayMs < 0 ? 0 : delayMs;
  // The unsigned cast makes -1 into 65535, so negative delays are warned about as well; they are
  // processed as 0.
  if (static_cast<uint16_t>(delayMs) > 500) result = kAecInstBadParameterWarning;

  if (inst->sampleRate == 8000) {
    if (static_cast<int>(RtCore_available_write(inst->nearRing)) >= count) {
      RtCore_WriteBuffer(inst->nearRing, near[0], count);
    }
    // With 80-sample frames the first call only fills half a core frame and returns zeros. The
    // second runs the core and returns the first half of its output, the third returns the second
    // half.
    if (RtCore_available_read(inst->nearRing) >= kAecFrameSamples) {
      RtCore_ReadBuffer(inst->nearRing, nullptr, inst->nearBands[0], kAecFrameSamples);
      const float* nb[1] = {inst->nearBands[0]};
      float* ob[1] = {inst->outBands[0]};
      const int32_t r = ProcessFrame(inst, nb, 1, ob, kAecFrameSamples, delay, skew);
      // The extended path returns OK, which would erase the delay warning set above, so its code
      // is ignored. In normal mode the path's own code replaces that warning.
      if (!inst->core->extendedFilter) result = r;
      RtCore_WriteBuffer(inst->outRing, inst->outBands[0], kAecFrameSamples);
    }
    if (static_cast<int>(RtCore_available_read(inst->outRing)) >= count) {
      RtCore_ReadBuffer(inst->outRing, nullptr, out[0], count);
    } else {
      std::memset(out[0], 0, sizeof(float) * count);
    }
  } else {
    const int32_t r = ProcessFrame(inst, near, numBands, out, count, delay, skew);
    if (!inst->core->extendedFilter) result = r;
  }
  WatchOutput(inst, out[0], count);
  return result;
}

int32_t AecInst_GetMetrics(AecInstance* inst, AecInstMetrics* metrics) {
  if (inst == nullptr) return -1;
  if (metrics == nullptr) return kAecInstNullPointer;
  if (inst->initMarker != kInitMarker) return kAecInstNotInitialised;
  AecStats erl, erle, anlp;
  float fraction = 0.f;
  AecCore_GetEchoStats(inst->core, &erl, &erle, &anlp, &fraction);
  auto convert = [](const AecStats& s, AecLevel* l) {
    l->instant = static_cast<int32_t>(s.instant);
    // A mean counts only if both parts are above -100, which stands for "no value". A himean of 20
    // and an average of 10 give 17.
    l->average = s.himean > -100.f && s.average > -100.f
                     ? static_cast<int32_t>(0.7f * s.himean + 0.3f * s.average)
                     : -100;
    l->max = static_cast<int32_t>(s.max);
    l->min = s.min < 100.f ? static_cast<int32_t>(s.min) : -100;
  };
  convert(erl, &metrics->erl);
  convert(erle, &metrics->erle);
  convert(anlp, &metrics->aNlp);
  // The sum of the two averages, 10 + 15 = 25 for example, or -100 if either is missing. All four
  // fields get this same number.
  const int32_t rerl = metrics->erl.average > -100 && metrics->erle.average > -100
                           ? metrics->erl.average + metrics->erle.average
                           : -100;
  metrics->rerl = {rerl, rerl, rerl, rerl};
  metrics->divergent_filter_fraction = fraction;
  return kAecInstOk;
}

int32_t AecInst_GetStatus(AecInstance* inst, AecInstStatus* status) {
  if (inst == nullptr || status == nullptr) return -1;
  const AecCore* core = inst->core;
  // Clearing first gives the reserved fields a defined 0, and also the metrics when
  // AecInst_GetMetrics refuses because Init has not run.
  std::memset(status, 0, sizeof(*status));
  status->dominantPartition = core->dominantPartition;
  status->unused1 = -1;
  status->echoState = core->echoState;
  status->suppressedMean = core->suppressedMean;
  speex_echo_ctl(core->mdf, kEchoGetResetCount, &status->mdfResetCount);
  AecInst_GetMetrics(inst, &status->metrics);
  status->delayLogging = core->delayLogging;
  status->delayAgnostic = core->delayAgnostic;
  status->extendedFilter = core->extendedFilter;
  status->refinedFilter = core->refinedFilter;
  status->numPartitions = core->numPartitions;
  status->extremeDivergence = core->extremeDivergence;
  status->enableSpeex = core->enableSpeex;
  status->outMax = inst->outMax;
  // The lead at this moment, counted since Init or the last drift reset.
  status->farAhead = inst->farFrames - inst->processedFrames;
  status->farFreeBlocks = core->farFree;
  status->unused2 = -1;
  status->nearRatioMean = core->nearRatioMean;
  if (core->nlpmode == 5) {
    speex_echo_ctl(core->mdf, kEchoGetFarReady, &status->last);
  } else {
    status->last = core->startupDone;
  }
  return kAecInstOk;
}

}  // namespace pelmor_apm
