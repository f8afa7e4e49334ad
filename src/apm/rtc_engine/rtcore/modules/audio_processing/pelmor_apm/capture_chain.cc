// The work behind PelmorAP_ProcessCaptureAudio: near-rate blocks of any length become frames,
// each frame is resampled to the processing rate, run through one or two 10 ms steps (band
// split, DC removal, echo cancellation, noise suppression, AGC, howling suppression, band
// synthesis) and resampled to the out rate.
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/howling.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_handle.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "platform/system/monotonic_clock.h"

namespace pelmor_apm {
namespace {

// Saturates first, since casting an out-of-range float is undefined, then truncates toward zero:
// 1.9 becomes 1 and -1.9 becomes -1.
int16_t ToS16(float v) {
  if (v < -32768.f) return -32768;
  if (v > 32767.f) return 32767;
  return static_cast<int16_t>(v);
}

void FloatsToS16(const float* in, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) out[i] = ToS16(in[i]);
}

void S16ToFloats(const int16_t* in, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = in[i];
}

// The tick count becomes a double before the multiplication, so a large count cannot overflow an
// integer. Only differences between two readings are used here, for the cost figures in the logs.
double NowMicros() {
  const platform::Timebase tb = platform::AbsoluteTimebase();
  return static_cast<double>(platform::AbsoluteTicks()) * tb.numerator / tb.denominator / 1000.0;
}

// 10 ms at 22050 Hz would be 220.5 samples, so such a frame covers 20 ms (441 samples) and
// ProcessFrame runs two steps on it.
bool TwentyMsMode(const PelmorAPHandle* h) { return h->near_rate == 22050 || h->out_rate == 22050; }

// Splits N samples of channel c into its float bands.
void SplitBands(PelmorAPHandle* h, int c, const int16_t* x) {
  const int n = h->step_length;
  // The table holds three band pointers per channel whatever the number of bands in use, so
  // channel 1 starts at entry 3 even at 16 kHz.
  float* const* bands = &h->float_table[3 * c];
  switch (h->SampleRate) {
    case 32000: {
      int16_t low[kApmBandLength], high[kApmBandLength];
      int32_t(*st)[kQmfStateLength] = h->qmf[c].analysis;
      qmf_analysis(x, static_cast<size_t>(n), low, high, st[0], st[1]);
      S16ToFloats(low, h->band_length, bands[0]);
      S16ToFloats(high, h->band_length, bands[1]);
      break;
    }
    case 48000: {
      float in[3 * kApmBandLength];
      S16ToFloats(x, n, in);
      h->bank[c]->Analysis(in, static_cast<size_t>(n), bands);
      break;
    }
    // With a single band there is nothing to split: the samples are only converted to float.
    default:
      S16ToFloats(x, n, bands[0]);
      break;
  }
}

// Recombines the float bands of channel c into N samples with the given bank and QMF
// synthesis states (the main path's or a dump tap's own).
void MergeBands(PelmorAPHandle* h, int c, ThreeBandBank* bank, int32_t (*qmf)[kQmfStateLength],
                int16_t* out) {
  const int n = h->step_length;
  const int b = h->band_length;
  float* const* bands = &h->float_table[3 * c];
  switch (h->SampleRate) {
    case 32000: {
      int16_t low[kApmBandLength], high[kApmBandLength];
      // The QMF pair works on 16-bit samples, so the bands are saturated before synthesis here,
      // while the three-band bank takes floats and saturates after it. The float bands themselves
      // are only read, which lets a dump tap merge them between two stages.
      FloatsToS16(bands[0], b, low);
      FloatsToS16(bands[1], b, high);
      qmf_synthesis(low, high, static_cast<size_t>(b), out, qmf[0], qmf[1]);
      break;
    }
    case 48000: {
      float y[3 * kApmBandLength];
      bank->Synthesis(bands, static_cast<size_t>(b), y);
      FloatsToS16(y, n, out);
      break;
    }
    default:
      FloatsToS16(bands[0], n, out);
      break;
  }
}

// Here n counts samples per channel, so the input holds n * channels values; in stereo, sample i
// of channel 1 comes from in[2 * i + 1].
void Deinterleave(const int16_t* in, int channels, int n, PelmorAPHandle* h) {
  if (channels == 1) {
    std::memcpy(h->channel[0], in, sizeof(int16_t) * n);
    return;
  }
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) h->channel[c][i] = in[i * channels + c];
  }
}

void Interleave(const int16_t* const* ch, int channels, int n, int16_t* out) {
  if (channels == 1) {
    std::memcpy(out, ch[0], sizeof(int16_t) * n);
    return;
  }
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) out[i * channels + c] = ch[c][i];
  }
}

// Writes the current bands, recombined by a dump tap's own filters, to `file`.
void DumpTap(PelmorAPHandle* h, ApmDump file, bool aec_tap) {
  // Synthesis filters carry history from step to step. A tap therefore has its own bank and QMF
  // state, and with dumping off it returns before advancing them.
  if (!h->dump_on) return;
  int16_t view[kPelmorApMaxChannels][3 * kApmBandLength];
  const int16_t* views[kPelmorApMaxChannels] = {view[0], view[1]};
  for (int c = 0; c < h->MicNum; ++c) {
    ThreeBandBank* bank = (aec_tap ? h->aec_tap_bank[c] : h->ns_tap_bank[c]).get();
    MergeBands(h, c, bank, aec_tap ? h->qmf[c].aec_tap : h->qmf[c].ns_tap, view[c]);
  }
  int16_t frame[kPelmorApMaxChannels * 3 * kApmBandLength];
  Interleave(views, h->MicNum, h->step_length, frame);
  ApmDumpWrite(h, file, frame, h->MicNum * h->step_length);
}

// Copies the whole band storage of channel 0, including bands the current rate does not use.
void CopyChannelZeroBands(PelmorAPHandle* h) {
  std::memcpy(h->float_bands[1], h->float_bands[0], sizeof(h->float_bands[0]));
}

void LogParams(PelmorAPHandle* h) {
  APM_LOG(
      "Params::SampleRate = %d, MicNum = %d, RefNum = %d, AECon = %d, NlpMode = %d, "
      "DelayAgnostic = %d, ANSon = %d, AnsMode = %d, AGCon = %d, AgcMode = %d, AdapMode = "
      "%d, TarLevel = %d, ComGain = %d, HDon = %d, ptr = %p\n",
      h->SampleRate, h->MicNum, h->RefNum, h->AECon, h->NlpMode, h->DelayAgnostic, h->ANSon,
      h->AnsMode, h->AGCon, h->AgcMode, h->agc_config.adaptiveMode, h->agc_config.targetLevelDbfs,
      h->agc_config.compressionGaindB, h->HDon, static_cast<void*>(h));
}

// Cancels echo in place on the float bands. The flag behind `echo` is only ever raised, by
// whichever channel reports echo, so the caller must clear it first.
int CancelEcho(PelmorAPHandle* h, int* echo) {
  for (int c = 0; c < h->MicNum; ++c) {
    float* const* bands = &h->float_table[3 * c];
    const double start = NowMicros();
    if (Aec_ProcessNearend(h->aec[c], bands, h->num_bands, bands, h->step_length,
                           static_cast<int16_t>(h->ref_delay), 0) != 0) {
      return kPelmorApErrProcess;
    }
    h->aec_cost_us += NowMicros() - start;
    Aec_GetStatus(h->aec[c], &h->aec_status);
    if (h->aec_status.echoState != 0) *echo = 1;
    // With channel copy on, the loop ends after channel 0: channel 1 receives its cancelled bands
    // and its own canceller is not run.
    if (h->channel_copy && h->MicNum == 2) {
      CopyChannelZeroBands(h);
      break;
    }
  }
  // The cost is summed over the channels processed and averaged over kApmReportSteps steps, so it
  // is a cost per step. The status printed is that of the last channel processed.
  if (++h->aec_reports == kApmReportSteps) {
    const AecStatus& s = h->aec_status;
    APM_LOG(
        "aec info - delayIdx = %d, ecSt = %d, nlpG = %0.2f, divN = %d, level = %d, diff = %d, "
        "sp = %d, del = %d, leak = %d, rate = %0.2f, ms = %d, cost = %0.2f.\n",
        s.dominantPartition, s.echoState, s.suppressedMean, s.extremeDivergence,
        static_cast<int16_t>(s.outMax), s.frameDifference, s.farFreeBlocks, s.alignedDelay,
        s.echoLeakMs, s.echoLeakRatio, h->music, h->aec_cost_us / kApmReportSteps);
    h->aec_reports = 0;
    h->aec_cost_us = 0.0;
  }
  return 0;
}

int SuppressNoise(PelmorAPHandle* h) {
  for (int c = 0; c < h->MicNum; ++c) {
    float* const* bands = &h->float_table[3 * c];
    if (PelmorNs_Process(h->ns[c], bands, h->num_bands, bands) != 0) return kPelmorApErrProcess;
    if (h->channel_copy && h->MicNum == 2) {
      CopyChannelZeroBands(h);
      break;
    }
  }
  return 0;
}

// Runs whether or not AGCon is set, so the gain control keeps analysing the signal and its status
// stays current. It works on 16-bit copies of the bands; AGCon decides whether the result reaches
// the audio.
int ControlGain(PelmorAPHandle* h, int echo) {
  const int k = h->num_bands;
  const int b = h->band_length;
  for (int c = 0; c < h->MicNum; ++c) {
    for (int band = 0; band < k; ++band)
      FloatsToS16(h->float_bands[c][band], b, h->int_bands[c][band]);
  }
  const double start = NowMicros();
  const int suppressed = h->ANSon || h->external_ns_level > 0 ? 1 : 0;
  if (Pelmor_Agc_AnalyzeCaptureAudio(h->agc, h->int_table, k, b, suppressed) != 0) {
    return kPelmorApErrProcess;
  }
  // Input and output are the same table, so int_bands holds the processed signal afterwards. The
  // music flag is withheld (0) when AnsMode is 3.
  const int r = Pelmor_Agc_ProcessCaptureAudio(
      h->agc, h->int_table, h->int_table, k, b, h->in_mic_level, &h->out_mic_level,
      h->in_boost_level, &h->out_boost_level, echo, h->AnsMode == 3 ? 0 : h->music);
  h->agc_cost_us += NowMicros() - start;
  if (r != 0) return kPelmorApErrProcess;

  // Copying back also carries the 16-bit rounding into the float bands, so with AGC off they are
  // left alone.
  if (h->AGCon) {
    for (int c = 0; c < h->MicNum; ++c) {
      for (int band = 0; band < k; ++band)
        S16ToFloats(h->int_bands[c][band], b, h->float_bands[c][band]);
    }
  } else {
    // With AGC off the levels asked of the microphone are those that came in, so whatever the call
    // above proposed is discarded.
    h->out_mic_level = h->in_mic_level;
    h->out_boost_level = h->in_boost_level;
  }
  Pelmor_Agc_GetStatus(h->agc, &h->agc_status);
  // The test comes before the increment: after a reset, kApmReportSteps calls count up and the
  // next one logs. While the compression gain is 0 the counter keeps climbing and nothing is
  // logged.
  if (h->agc_reports >= kApmReportSteps && h->agc_config.compressionGaindB != 0) {
    const AgcStatus& s = h->agc_status;
    APM_LOG(
        "pelmor agc status, cost = %0.2f, curMicLevel = %d, rawDataLeveldB = %0.2f, "
        "procdDataLeveldB = %0.2f, comGain = %d, noisyDataLeveldB = %0.1f / %0.1f, "
        "babbleLeveldB = %0.2f, speechReliable = %d, olp = %0.4f.\n",
        h->agc_cost_us / kApmReportSteps, s.curMicLevel, s.rawDataLeveldB, s.procdDataLeveldB,
        s.comGain, s.noisyDataLeveldB, s.outputNoiseLeveldB, s.babbleLeveldB, s.speechReliable,
        s.olp);
    h->agc_reports = 0;
    h->agc_cost_us = 0.0;
  } else {
    ++h->agc_reports;
  }
  if (h->dump_on) {
    int16_t gain[3 * kApmBandLength];
    // The gain is repeated over the whole step, so this dump keeps the same time scale as one
    // channel of audio.
    for (int i = 0; i < h->step_length; ++i)
      gain[i] = static_cast<int16_t>(h->agc_status.comGain * 1000);
    ApmDumpWrite(h, kDumpAgcGain, gain, h->step_length);
  }
  return 0;
}

int SuppressHowling(PelmorAPHandle* h) {
  int r = 0;
  for (int c = 0; c < h->MicNum; ++c) {
    if (h->howling[c] == nullptr) return kPelmorApErrProcess;
    float* const* bands = &h->float_table[3 * c];
    r = howling_proc2(h->howling[c], bands, h->band_length, bands);
  }
  h->loop_delay = howling_loopdelay(h->howling[0]);
  // A last_howling_frame of 0 means nothing has been reported yet. That works because ProcessStep
  // increments frame_count before calling here, so a report cannot be stored as frame 0.
  const bool quiet_long_enough =
      h->last_howling_frame == 0 || h->frame_count - h->last_howling_frame >= kApmHowlingReportGap;
  // Result 2 in the previous step holds back a new report, and so does a recent one. With a gap of
  // 400 steps, a report at frame 250 (2.50 s) is followed by the next at frame 650 or later.
  if (h->previous_howling != 2 && r != 0 && quiet_long_enough) {
    h->howling_event = 1;
    h->last_howling_frame = h->frame_count;
    APM_LOG("Howling info howling happened at %0.2fs,loopdelayms %0.2fs\n",
            static_cast<double>(h->last_howling_frame) / 100.0, h->loop_delay);
  } else {
    // The event flag lasts one step: it falls back here unless this step reports again.
    h->howling_event = 0;
  }
  // Stored after the test above, which needs the result of the step before.
  h->previous_howling = r;
  AecStatus s;
  Aec_GetStatus(h->howling[0]->aec, &s);
  if (h->frame_count % kApmReportSteps == 0) {
    APM_LOG("Howling info - delayIdx = %d, nlpG = %0.2f, divN = %d, del = %d, leak = %d\n",
            s.dominantPartition, s.suppressedMean, s.extremeDivergence, s.alignedDelay,
            s.echoLeakMs);
  }
  return 0;
}

// One 10 ms step in place on the channel buffers from sample `offset`, at the processing rate.
int ProcessStep(PelmorAPHandle* h, int offset) {
  // The parameters are logged on the first step, ahead of the early return, so they appear even
  // when every module is off.
  if (!h->params_logged) {
    LogParams(h);
    h->params_logged = 1;
  }
  // Returning before the band split keeps the samples bit exact, because the split and synthesis
  // filters would shift phases. frame_count does not advance either.
  if (!h->AECon && !h->ANSon && !h->AGCon && !h->HDon) return 0;

  const int b = h->band_length;
  for (int c = 0; c < h->MicNum; ++c) {
    SplitBands(h, c, h->channel[c] + offset);
    // The low band is saved before DC removal, which works in place on the next line. The raw AGC
    // analysis below receives both the untouched and the filtered version.
    FloatsToS16(h->float_bands[c][0], b, h->raw_low[c]);
    rmdc_procf(&h->dc[c], h->float_bands[c][0], b, h->float_bands[c][0]);
    FloatsToS16(h->float_bands[c][0], b, h->int_bands[c][0]);
  }
  if (Pelmor_Agc_ProcessCaptureRawAudio(h->agc, h->raw_table, h->int_table, h->num_bands, b, 1,
                                        &h->saturation_warning) != 0) {
    return kPelmorApErrProcess;
  }
  // Noise analysis sees the signal before echo cancellation; the matching suppression follows
  // after it. The music flag comes from channel 0 and keeps its last value while ANS is off.
  if (h->ANSon) {
    for (int c = 0; c < h->MicNum; ++c) {
      PelmorNs_Analyze(h->ns[c], h->float_bands[c][0]);
      if (c == 0) h->music = static_cast<uint8_t>(ns_music_flag(h->ns[0]));
    }
  }
  int echo = 0;
  if (h->AECon && CancelEcho(h, &echo) != 0) return kPelmorApErrProcess;
  DumpTap(h, kDumpAecOut, /*aec_tap=*/true);
  if (h->ANSon && SuppressNoise(h) != 0) return kPelmorApErrProcess;
  DumpTap(h, kDumpAnsOut, /*aec_tap=*/false);
  if (ControlGain(h, echo) != 0) return kPelmorApErrProcess;
  // Counts 10 ms steps, not calls: a 20 ms frame adds 2. It must precede SuppressHowling, which
  // relies on a count above 0.
  ++h->frame_count;
  if (h->HDon && SuppressHowling(h) != 0) return kPelmorApErrProcess;

  for (int c = 0; c < h->MicNum; ++c) {
    MergeBands(h, c, h->bank[c].get(), h->qmf[c].synthesis, h->channel[c] + offset);
  }
  return 0;
}

// Resamples every channel buffer in place over `n` samples. False when a resampler refuses,
// in which case the buffers must not be used.
bool ResampleChannels(PelmorAPHandle* h, GeneralResampleState* states, int n) {
  for (int c = 0; c < h->MicNum; ++c) {
    if (general_resample_proc(&states[c], h->channel[c], h->channel[c], n) != 0) {
      APM_LOG("something wrong when resampling.");
      return false;
    }
  }
  return true;
}

// One near frame in, one out frame out.
int ProcessFrame(PelmorAPHandle* h, const int16_t* in, int16_t* out) {
  const int channels = h->MicNum;
  // The input is dumped before anything touches it, at the near rate and still interleaved.
  ApmDumpWrite(h, kDumpNear, in, channels * h->near_frame);
  Deinterleave(in, channels, h->near_frame, h);
  if (h->near_rate != h->SampleRate && !ResampleChannels(h, h->near_resampler, h->near_frame)) {
    return kPelmorApErrProcess;
  }
  // With 16 kHz processing, a 20 ms frame is handled as samples 0 to 159 and then 160 to 319 of
  // the channel buffers.
  const int steps = TwentyMsMode(h) ? 2 : 1;
  for (int s = 0; s < steps; ++s) {
    if (ProcessStep(h, s * h->step_length) != 0) {
      APM_LOG("something wrong when processing capture audio.");
      return kPelmorApErrProcess;
    }
  }
  if (h->out_rate != h->SampleRate &&
      !ResampleChannels(h, h->out_resampler, steps * h->step_length)) {
    return kPelmorApErrProcess;
  }
  const int16_t* channel_ptrs[kPelmorApMaxChannels] = {h->channel[0], h->channel[1]};
  // `out` is written only here, after every stage has succeeded, so a failing frame leaves the
  // caller's buffer as it was.
  Interleave(channel_ptrs, channels, h->out_frame, out);
  ApmDumpWrite(h, kDumpOut, out, channels * h->out_frame);
  return 0;
}

// Samples to hand out for `count` input samples, carrying the fraction between calls.
int OutputCount(PelmorAPHandle* h, int count) {
  // Example: 48000 to 44100 Hz in blocks of 256 is 235.2 samples. Starting from a zero fraction,
  // five calls return 235 while the fraction grows to just under 1; the sixth passes 1 and returns
  // 236.
  if (h->near_rate == h->out_rate) return count;
  const float x = static_cast<float>(h->out_rate) * static_cast<float>(count) /
                  static_cast<float>(h->near_rate);
  int d = static_cast<int>(x);
  // The tolerance keeps float rounding residue of a whole result out of the running fraction.
  if (x - static_cast<float>(d) > 1e-6f) {
    h->out_fraction += x - static_cast<float>(d);
    if (h->out_fraction > 1.f) {
      ++d;
      h->out_fraction -= 1.f;
    }
  }
  return d;
}

}  // namespace

// Takes one of two routes. A block of exactly one near frame is processed straight into `out`; any
// other length goes through the input ring, whole frames are processed, and the output ring hands
// back the share owed for this block. Both counts include all channels.
int PelmorAP_ProcessCaptureAudio(PelmorAPHandle* h, const int16_t* in, int count, int16_t* out,
                                 int* outCount) {
  if (h == nullptr) {
    APM_LOG("the pointer to struct PelmorAPHandle is not valid.\n");
    return kPelmorApErrNull;
  }
  if (in == nullptr || out == nullptr || outCount == nullptr) {
    APM_LOG("the pointer to audio is not valid.\n");
    return kPelmorApErrNull;
  }
  RTC_DCHECK_ONE_CALLER(h->caller);
  if (!h->initialised) {
    APM_LOG(
        "APM initialization fails, PelmorAP_ProcessCaptureAudio() doesn't process near and "
        "return out signal\n");
    return kPelmorApErrUnsupported;
  }
  ApmDumpMeta(h, 5, count);

  const int near_total = h->MicNum * h->near_frame;
  const int out_total = h->MicNum * h->out_frame;
  // One frame of 480 samples from 48000 to 44100 Hz yields 441. The count is set before
  // processing, so only the return value tells whether `out` was filled.
  if (count == near_total) {
    *outCount = count * h->out_rate / h->near_rate;
    return ProcessFrame(h, in, out);
  }

  // The rings hold kSampleFifoSize - 1 samples: refuse a block that would not fit, or whose
  // frames would not fit the output ring, before taking any of it.
  const int in_held = sample_ring_available(&h->in_fifo);
  const int out_held = sample_ring_available(&h->out_fifo);
  // The sum is 64 bits wide because count has not been checked yet. Example: at 8 kHz in and 48
  // kHz out in mono, 40 held plus 10000 new samples make 125 frames of 80, which would need 60000
  // output samples.
  const int64_t frames = count < 0 ? 0 : (static_cast<int64_t>(in_held) + count) / near_total;
  if (count < 0 || count > kSampleFifoSize - 1 - in_held ||
      frames * out_total > kSampleFifoSize - 1 - out_held) {
    APM_LOG("%d samples do not fit the FIFO.\n", count);
    return kPelmorApErrTooManySamples;
  }
  putinbuf_loop(&h->in_fifo, in, count);
  int16_t near_frame[kPelmorApMaxChannels * kApmMaxFrame];
  int16_t out_frame[kPelmorApMaxChannels * kApmMaxFrame];
  // Less than one frame remains in the input ring afterwards and waits for the next call.
  while (sample_ring_get_if_available(&h->in_fifo, near_frame, near_total)) {
    const int r = ProcessFrame(h, near_frame, out_frame);
    // An error leaves at once, without setting outCount.
    if (r != 0) return r;
    putinbuf_loop(&h->out_fifo, out_frame, out_total);
  }
  // The amount owed follows this block, not the frames just made. At 8 to 48 kHz, 40 held and 120
  // new samples produce 960, of which 720 are handed out and 240 stay. If the ring holds less than
  // is owed, the caller gets silence and a count of 0.
  const int d = OutputCount(h, count);
  *outCount = sample_ring_get_or_silence(&h->out_fifo, out, d) ? d : 0;
  return 0;
}

}  // namespace pelmor_apm
