/*
 * Scores how strongly the capture matches its own past and, after a first detection, turns to
 * suppression by work mode. howling_proc2 takes 10 ms frames; howling_proc_detectonly10 pairs them
 * into the 20 ms blocks that howling_proc_detectonly judges. Detection and suppression share the
 * ring `loop`, read for the delayed reference and then written with the current signal. Call
 * howling_create, howling_reset, fill in the configuration fields, then howling_cfg, then process.
 * A detection latches in memneedhowling until howling_reset, except in work mode 1, which never
 * sets it.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/howling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/pelmor_aec.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

// The 0 dB point for band energies in UpdatePeakMap: 2^45, about 3.5e13, so its -36 dB gate lies
// near 8.8e9.
constexpr float kPeakScale = 1073741824.f * 256.f * 256.f / 2.f;  // 2^30 * 256^2 / 2

// The not-a-number test comes first because such a value passes both range tests and its cast to
// an integer is undefined. Fractions are cut towards zero: 1.9 gives 1.
int16_t Sat16(float v) {
  if (v != v) return 0;
  if (v > 32767.f) return 32767;
  if (v < -32768.f) return -32768;
  return static_cast<int16_t>(v);
}

// Also called while running, from Threshold and howling_proc2, so it sets every tuning field again
// before fpcertify_cfg. The largest jump follows the loop delay: delaymin 120 gives 110.4, stored
// as 110 ms.
void ConfigureFingerprint(HowlingState* st, int len, float sim, float activefrac, int maxdelay) {
  FpCertify* fp = &st->fp;
  fp->minfreq = 0.f;
  fp->mode = 1;
  fp->orisamplerate = st->samplerate;
  fp->tbisamplerate = st->samplerate;
  fp->searchlen = fp->quietlen = fp->maxlen = len;
  fp->simcand = fp->simactive = sim;
  fp->activefrac = activefrac;
  fp->maxdelayms = maxdelay;
  fp->faractivedb = fp->farmindb = -50.f;
  fp->maxjumpms = static_cast<int32_t>(st->delaymin * 0.92);
  fp->fargiven = fp->neargiven = 0;
  fpcertify_cfg(fp);
}

// Settings for a state that has already detected: shorter lengths and lower similarity and
// activity limits than the 45, 0.61 and 0.40 of the first search, over a wider delay range.
void ConfigureDetectedFingerprint(HowlingState* st) {
  ConfigureFingerprint(st, 25, 0.60f, 0.25f, 1700);
}

// The floor falls at once but rises slowly: a lower level is taken directly and restarts the
// history, while a rise needs 40 calls in a row without a new minimum and then takes the lowest of
// those 40. As m starts at 0, the floor never rises above 0 dB.
void UpdateMinLevel(HowlingState* st, float a) {
  if (a < st->minLevel) {
    st->minLevel = a;
    st->level_count = 0;
    return;
  }
  st->level_history[st->level_count++] = a;
  if (st->level_count == kHowlingLevelHistory) {
    float m = 0.f;
    for (float v : st->level_history) m = std::min(m, v);
    st->minLevel = m;
    st->level_count = 0;
  }
}

// Leaves pitch_hold and level_hold alone, so a hold earned by moving pitch outlasts the end of the
// pitched run.
void ClearPitchMovement(HowlingState* st) {
  st->last_pitch = 0;
  st->pitch_frames = 0;
  st->pitch_changes = 0;
  st->rising = 0;
  st->falling = 0;
  st->pitch_value_count = 0;
}

// Pitch that moves like speech holds detection off for 30 blocks.
void TrackPitch(HowlingState* st, const int16_t* x, int n, float a) {
  int16_t narrow[kPitchFrame];
  general_resample_proc(&st->resampler, narrow, x, n);
  const int lag = pitch_proc(&st->pitch, narrow, kPitchFrame);
  const int P = static_cast<int>(100.f * rundet_proc(&st->rundet, lag));
  // Movement counts while a block above -35 dB is recent: the hold restarts at 9 and loses one per
  // quieter block, so eight quiet blocks after a loud one still qualify.
  st->level_hold = a > -35.f ? 9 : std::max(0, st->level_hold - 1);
  if (P == 0) {
    ClearPitchMovement(st);
  } else {
    ++st->pitch_frames;
    // A repeated value leaves both run counters as they are. After a clear last_pitch is 0, so the
    // first value already counts as one rise: 100, 110, 120, 130 gives rising 4.
    if (P != st->last_pitch) {
      const bool known = std::find(st->pitch_values, st->pitch_values + st->pitch_value_count, P) !=
                         st->pitch_values + st->pitch_value_count;
      if (!known && st->pitch_value_count < kHowlingMaxPitchValues) {
        st->pitch_values[st->pitch_value_count++] = P;
      }
      if (P > st->last_pitch) {
        ++st->rising;
        st->falling = 0;
      } else {
        ++st->falling;
        st->rising = 0;
      }
      ++st->pitch_changes;
      st->last_pitch = P;
    }
    const int distinct = st->pitch_value_count;
    // Five distinct values need extra evidence, such as quick changes: 5 changes in 8 blocks
    // (0.625) pass, 5 in 9 (0.56) do not.
    const bool moving =
        st->rising >= 4 || st->falling >= 4 || distinct >= 6 ||
        (distinct >= 5 && (st->loud_frames >= 351 || st->pitch_frames < 7 ||
                           static_cast<float>(st->pitch_changes) / st->pitch_frames > 0.6f));
    if (moving && st->level_hold > 0) st->pitch_hold = 30;
  }
  // Runs in the same call that sets the hold, so the caller sees 29 first. It sees 9, where the
  // peak test opens again, 20 blocks later.
  if (st->pitch_hold > 0) --st->pitch_hold;
}

// Loud time grows by 20 ms per block and shrinks by 100, so short dips cost little. The two flags
// outlive loud_ms: loud_2s falls after 6 s of unbroken quiet and loud_9s after 9 s, and one loud
// block restarts that count.
void TrackBackground(HowlingState* st) {
  if (st->minLevel > -24.f) {
    if (st->loud_ms <= 49999) st->loud_ms += 20;
    st->quiet_ms = 0;
    if (st->loud_ms > 2000) st->loud_2s = 1;
    if (st->loud_ms > 9000) st->loud_9s = 1;
    return;
  }
  st->loud_ms = std::max(0, st->loud_ms - 100);
  if (st->quiet_ms >= 10000) {
    st->loud_ms = 0;
    st->loud_2s = st->loud_9s = 0;
    return;
  }
  const int old = st->quiet_ms;
  st->quiet_ms += 20;
  if (old > 2980) st->loud_ms = 0;
  if (old > 5980) st->loud_2s = 0;
  if (old > 8980) st->loud_9s = 0;
}

// The persistent sub-band of the probe's spectrum over the last 150 blocks, or -1.
int UpdatePeakMap(HowlingState* st) {
  // Reads the spectrum held in the fingerprint state, so the caller runs fpcertify_proc first. The
  // lowest 128 bins form 16 bands of 8.
  const AfpState& probe = st->fp.tbi;
  float energy[kHowlingBands];
  for (int b = 0; b < kHowlingBands; ++b) {
    float e = 0.f;
    for (int i = 8 * b; i < 8 * b + 8; ++i) {
      e += probe.spec_re[i] * probe.spec_re[i] + probe.spec_im[i] * probe.spec_im[i];
    }
    energy[b] = e;
  }
  int k = 0;
  for (int b = 1; b < kHowlingBands; ++b) {
    // On equal energy the higher band wins; a silent spectrum ends at band 15 and is then kept out
    // by the level test.
    if (energy[b] >= energy[k]) k = b;
  }
  float others = 0.f;
  for (int b = 0; b < kHowlingBands; ++b) {
    if (b != k) others += energy[b];
  }
  float ratio, level;
  if (energy[k] <= 0.f) {
    ratio = 0.f;
    level = -150.f;
  } else if (others <= 0.f) {
    ratio = 150.f;
    level = 10.f * std::log10(energy[k]);
  } else {
    // Compares the peak with the mean of the other 15 bands, so a ratio above 10 dB means more
    // than ten times that mean.
    ratio = 10.f * std::log10(energy[k] / (others / 15.f));
    level = 10.f * std::log10(energy[k] / kPeakScale);
  }
  int persistent = -1;
  for (int b = 0; b < kHowlingBands; ++b) {
    uint8_t* row = st->marks[b];
    // Each row slides by one block, and the sum covers the 149 earlier blocks; this block's mark
    // is written afterwards and counts from the next call. 91 marks stand for at least 1.82 s of
    // tone. If several bands qualify, the highest is returned.
    std::memmove(row, row + 1, kHowlingMarks - 1);
    int ones = 0;
    for (int i = 0; i < kHowlingMarks - 1; ++i) ones += row[i];
    if (ones >= 91) persistent = b;
    row[kHowlingMarks - 1] = 0;
  }
  // Bands 0 and 1 are never marked, so a persistent band is always 2 or higher.
  if (ratio > 10.f && level > -36.f && k > 1) st->marks[k][kHowlingMarks - 1] = 1;
  return persistent;
}

// Picks the score a detection needs: the row follows the count of loud blocks, the column the
// background floor, and sensitivity 1 stays on row 0. With sensitivity 0, 250 loud blocks and a
// floor of -35 dB, row 2 gives 121, which is 41 matching blocks in a row at 3 points each.
int Threshold(HowlingState* st) {
  RTC_CHECK(st->sensitivity >= 0 && st->sensitivity <= 2)
      << "mHowling->sensitivity >= 0 && mHowling->sensitivity <= 2";
  static const int kRows[4][3] = {{121, 49, 31}, {136, 91, 37}, {151, 121, 43}, {181, 151, 85}};
  const int L = st->loud_frames;
  int row = 0;
  if (st->sensitivity != 1) row = L <= 99 ? 0 : L <= 199 ? 1 : L <= 299 ? 2 : 3;
  // The latch makes this a single change per reset: without it, the 0.60 set by
  // ConfigureDetectedFingerprint would trigger another configuration.
  if (row == 3 && !st->last_row && st->fp.simcand < 0.618f) {
    ConfigureFingerprint(st, 50, 0.62f, 0.40f, 1400);
    st->last_row = 1;
  }
  const float mid = row == 3 ? -42.f : -40.f;
  return st->minLevel > -32.f ? kRows[row][0] : st->minLevel > mid ? kRows[row][1] : kRows[row][2];
}

// Takes the count per channel. A rate such as 11025 Hz gives 110.25 and can match no count.
void CheckFrame(const HowlingState* st, int count) {
  RTC_CHECK(st->samplerate * 0.01 == count) << "mHowling->samplerate*0.01 == inLen";
}

}  // namespace

HowlingState* howling_create() {
  auto* st = new (std::nothrow) HowlingState();
  if (st == nullptr) return nullptr;
  // Clears the whole struct as bytes, so HowlingState has to stay free of members with
  // constructors of their own, such as vectors.
  std::memset(st, 0, sizeof(HowlingState));
  st->aec = Aec_Create();
  // Without a canceller the state is given up too, so a caller gets either a complete state or
  // null.
  if (st->aec == nullptr) {
    delete st;
    return nullptr;
  }
  return st;
}

// Accepts null. The canceller belongs to the state and goes with it.
void howling_free(HowlingState* st) {
  if (st == nullptr) return;
  Aec_Destory(st->aec);
  delete st;
}

// Clears the running state but keeps the configuration fields, apart from memneedhowling, which
// returns to searching. howling_cfg must come after it, because that places the ring's write
// position; the canceller is not touched here.
void howling_reset(HowlingState* st) {
  std::memset(st->block, 0, sizeof(st->block));
  st->phase = 0;
  st->last_result = 0;
  sample_ring_reset(&st->loop);
  st->minLevel = 0.f;
  st->level_count = 0;
  st->loud_ms = st->quiet_ms = st->loud_2s = st->loud_9s = 0;
  st->score = 0;
  st->loud_frames = 0;
  std::memset(st->marks, 0, sizeof(st->marks));
  ClearPitchMovement(st);
  st->level_hold = st->pitch_hold = st->attenuation_hold = 0;
  st->last_row = 0;
  fpcertify_reset(&st->fp);
  gr_init(&st->noise);
  envelope_reset(&st->envelope);
  pitch_reset(&st->pitch);
  rundet_reset(&st->rundet);
  st->memneedhowling = 0;
}

// Reads delaymin, samplerate, channel and memneedhowling, so they must be set before the call.
// Delays of 101 to 299 ms pass the check.
void howling_cfg(HowlingState* st) {
  Aec_Init(st->aec, st->samplerate, 5, 1);
  Aec_SetAlignPreset(st->aec, 1);
  Aec_SetEnableSpeex(st->aec, 1);
  Aec_SetExtendedFilter(st->aec, 1);
  Aec_SetDelayAgnostic(st->aec, 3);
  Aec_EnableAudioDump(st->aec, 0);
  IsHardAecUsed(st->aec, 0);

  general_resample_cfg(&st->resampler, st->samplerate, 8000);
  st->pitch.energy_threshold_db = 30.f;
  st->pitch.strength_threshold = 1.f;
  pitch_cfg(&st->pitch);
  RunDetector& rd = st->rundet;
  rd.A = 1;
  rd.B = 1;
  rd.C = 1;
  rd.D = 2;
  rd.E = rd.F = rd.G = rd.H = 20;

  RTC_CHECK(st->delaymin > 100 && st->delaymin < 300)
      << "mHowling->delaymin > 100 && mHowling->delaymin < 300";
  RTC_CHECK(st->memneedhowling == 1 || st->memneedhowling == 0)
      << "mHowling->memneedhowling == 1|| mHowling->memneedhowling == 0";
  RTC_CHECK(st->channel == 1 || st->channel == 2) << "mHowling->channel";
  RTC_CHECK(st->samplerate >= 8000 && st->samplerate <= 16000) << "mHowling->samplerate";
  // A caller may set memneedhowling to 1 beforehand to start directly in suppression, with the
  // settings used after a detection.
  if (st->memneedhowling) {
    ConfigureDetectedFingerprint(st);
  } else {
    ConfigureFingerprint(st, 45, 0.61f, 0.40f, 1400);
  }
  st->noise.type = kGeneratorUniform;
  st->noise.level_db = -85.f;
  st->noise.channels = 1;
  st->noise.sample_rate = static_cast<float>(st->samplerate);
  gr_cfg(&st->noise);
  st->loop.read = 0;
  // The lead of the writer is the delay of the reference: 16000 Hz and 120 ms start it 1920
  // samples ahead.
  st->loop.write = st->samplerate * st->delaymin / 1000;
  st->envelope.channels = 1;
  st->envelope.rate = st->samplerate;
  st->envelope.param2 = 0.5f;
  st->envelope.release_ms = 300.f;
  envelope_cfg(&st->envelope);
}

// `count` covers all channels; of stereo the first channel alone is judged. Two routes lead to a
// detection: a persistent spectral peak, or a score of fingerprint matches reaching its limit.
int howling_proc_detectonly(HowlingState* st, const int16_t* samples, int count) {
  int n = count;
  int16_t mono[kHowlingMaxBlock];
  const int16_t* x = samples;
  if (st->channel == 2) {
    n = count / 2;
    for (int i = 0; i < n; ++i) mono[i] = samples[2 * i];
    x = mono;
  }
  const float a = envelopeagvdb_proc(&st->envelope, x, n, nullptr);
  UpdateMinLevel(st, a);
  TrackPitch(st, x, n, a);
  TrackBackground(st);

  int16_t reference[kHowlingMaxBlock], shaped[kHowlingMaxBlock], probe[kHowlingMaxBlock];
  sample_ring_get_or_zero(&st->loop, reference, n);
  // Makes the waveform lopsided: 1000 becomes 1450 and -1000 becomes -550, which adds even
  // harmonics to a pure tone. The loop stores the same shaped signal, so reference and probe are
  // altered alike.
  for (int i = 0; i < n; ++i) shaped[i] = Sat16(x[i] + 0.45f * std::fabs(static_cast<float>(x[i])));
  gr_proc(&st->noise, shaped, n, probe);
  if (st->loud_frames > 350) st->fp.nearhang = 0;
  const int candidate = fpcertify_proc(&st->fp, reference, n, probe, n);

  const int persistent = UpdatePeakMap(st);
  // This route ignores the score, but waits until recent speech-like pitch has mostly run out its
  // hold.
  if (st->pitch_hold <= 9 && persistent > 0) return 1;

  putinbuf_loop(&st->loop, shaped, n);
  if (a > -25.f && st->loud_frames < 1000) ++st->loud_frames;
  // With +3 for a match and -2 for a miss, the score climbs when more than two blocks in five
  // match. Each block under a pitch hold takes off 60, the worth of 20 matches.
  if (!candidate) {
    st->score = std::max(0, st->score - 2);
  } else if (st->loud_ms <= 99999) {
    st->score += 3;
  }
  if (st->pitch_hold > 0) st->score = std::max(0, st->score - 60);

  // A long loud background raises the limit: 751 needs 251 matches in a row, about 5 s, and 361
  // needs 121, about 2.4 s. Setting 1 uses both flags, other non-zero values just loud_9s, and 0
  // neither.
  if (st->longbackground == 1) {
    if (st->loud_9s) return st->score >= 751;
    if (st->loud_2s) return st->score >= 361;
  } else if (st->longbackground != 0 && st->loud_9s) {
    return st->score >= 751;
  }
  return st->score >= Threshold(st);
}

// The first frame of a pair is stored and answered with the previous block's result; the second
// completes the block and runs the detection.
int howling_proc_detectonly10(HowlingState* st, const int16_t* samples, int count) {
  CheckFrame(st, count / st->channel);
  const int frame = count;
  std::memcpy(st->block + st->phase * frame, samples, sizeof(int16_t) * frame);
  if (st->phase == 0) {
    st->phase = 1;
    return st->last_result;
  }
  st->phase = 0;
  st->last_result = howling_proc_detectonly(st, st->block, 2 * frame);
  return st->last_result;
}

// Until a detection outBands is not written, so a caller working out of place must copy the audio
// itself. After one, work mode 2 alone writes it; modes 3 and 4 shape just the signal put into the
// loop.
int howling_proc2(HowlingState* st, float* const* inBands, int bandLength, float* const* outBands) {
  RTC_CHECK(bandLength == st->channel * st->samplerate * 0.01)
      << "inLen == mHowling->channel*mHowling->samplerate*0.01";
  RTC_CHECK(st->workmode >= 1 && st->workmode <= 4) << "mHowling->workmode";
  RTC_CHECK(st->alwaysdetect == 0 || st->alwaysdetect == 1) << "mHowling->alwaysdetect";
  int16_t x[kHowlingMaxBlock / 2];
  for (int i = 0; i < bandLength; ++i) x[i] = Sat16(inBands[0][i]);
  if (st->workmode == 1) return howling_proc_detectonly10(st, x, bandLength);
  // The frame that completes the detection goes straight on to suppression, and later calls skip
  // this search.
  if (st->memneedhowling == 0) {
    if (!howling_proc_detectonly10(st, x, bandLength)) return 0;
    if (st->alwaysdetect) ConfigureDetectedFingerprint(st);
    st->memneedhowling = 1;
  }
  const int n = bandLength / st->channel;
  int16_t frame[kHowlingMaxBlock / 2];
  if (st->channel == 2) {
    for (int i = 0; i < n; ++i) frame[i] = x[2 * i];
  } else {
    std::memcpy(frame, x, sizeof(int16_t) * n);
  }
  int16_t reference[kHowlingMaxBlock / 2];
  sample_ring_get_or_zero(&st->loop, reference, n);
  int c = 0;
  if (st->alwaysdetect) {
    int16_t probe[kHowlingMaxBlock / 2];
    gr_proc(&st->noise, frame, n, probe);
    c = fpcertify_proc(&st->fp, reference, n, probe, n);
  }
  int16_t out[kHowlingMaxBlock / 2];
  switch (st->workmode) {
    case 2: {
      float ref[kHowlingMaxBlock / 2], mono[kHowlingMaxBlock / 2];
      for (int i = 0; i < n; ++i) {
        ref[i] = reference[i];
        mono[i] = frame[i];
      }
      // The delayed output is the canceller's far end and is handed over before the near end of
      // the same frame.
      Aec_ProcessFarend(st->aec, ref, n);
      // Interleaved stereo goes through as its first channel alone.
      const float* mono_bands[1] = {mono};
      const int bands = st->channel == 1 ? st->aec->numBands : 1;
      const float* const* in = st->channel == 1 ? inBands : mono_bands;
      Aec_ProcessNearend(st->aec, in, bands, outBands, n * bands, 0, 0);
      for (int i = 0; i < n; ++i) out[i] = Sat16(outBands[0][i]);
      break;
    }
    case 4:
      for (int i = 0; i < n; ++i) {
        // A tenth of the frame, halved again while the fingerprint still matches: 10000 becomes
        // 1000, then 500.
        out[i] = static_cast<int16_t>(0.1f * frame[i]);
        if (c) out[i] = static_cast<int16_t>(0.5f * out[i]);
      }
      break;
    // Reached by work mode 3 alone, since mode 1 has returned and the check above rejects the
    // rest.
    default: {
      const float a = envelopeagvdb_proc(&st->envelope, frame, n, nullptr);
      UpdateMinLevel(st, a);
      float gain = 1.f;
      if (st->minLevel > -18.f) {
        // Each later frame takes off 20, so the gain of 0.1 lasts 248 more 10 ms frames, about 2.5
        // s, after the floor falls to -18 dB or below.
        st->attenuation_hold = 4980;
        gain = 0.1f;
      } else if (st->attenuation_hold > 20) {
        st->attenuation_hold -= 20;
        gain = 0.1f;
      } else {
        st->attenuation_hold = 0;
        gain = c ? 0.2f : 1.f;
      }
      for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(gain * frame[i]);
      break;
    }
  }
  if (st->workmode == 2 && st->channel == 2) {
    for (int i = n - 1; i >= 0; --i) outBands[0][2 * i] = outBands[0][2 * i + 1] = out[i];
  }
  // Written after the reference was read, so this output comes back as the reference of a later
  // frame.
  putinbuf_loop(&st->loop, out, n);
  return st->memneedhowling * st->workmode;
}

// The fingerprint measures against a reference that is already delaymin late, so that is added
// back: a match at 30 ms with delaymin 120 means a loop of 150 ms.
float howling_loopdelay(HowlingState* st) {
  return fpcertify_delayms(&st->fp) + static_cast<float>(st->delaymin);
}

// Null is ignored. The mode is not checked here but by howling_proc2 at its next call, which
// requires 1 to 4.
void howling_set_workmode(HowlingState* st, int mode) {
  if (st != nullptr) st->workmode = mode;
}

}  // namespace pelmor_apm
