/*
 * Estimates how many hops one signal lags another by matching bit patterns of their band energies.
 * Samples are queued, resampled if needed and cut into hops; each hop gives a level and, once the
 * window is full, a word. The far step fills the far history, tracks activity and picks the match
 * length; the near step then searches that history and updates the stored delay in hops, which is
 * turned into milliseconds separately. The joint step does both sides at once with simpler
 * acceptance rules. The far step must precede the near step of the same block, because the near
 * step reads its peak, activity and thresholds.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/audio_fingerprint.h"

#include <cmath>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr float kResetDelayMs = -123.f;
constexpr int kResetDelay = -123;
constexpr int kResetBestDist = 8192;
constexpr float kPeakFloorDb = -90.f;
constexpr float kLoudDb = -45.f;
constexpr int kMaxHistory = kIntBufferSize;
// Resampler to the working rate: filter order 12, no picking, plain linear interpolation.
constexpr int kResampleOrder = 12;

struct ModeRow {
  double duration;
  float fmax;
};

// The duration is the time one 256-sample window spans, so it also fixes the working rate: 256 /
// 0.04625 gives 5535 Hz in mode 1 and 256 / 0.37 gives 691 Hz in mode 2.
ModeRow ModeParameters(int mode) {
  switch (mode) {
    case 0:
      return {kAfpWindow / 16000.0, 6000.f};
    case 1:
      return {static_cast<double>(0.04625f), 5500.f};
    default:
      return {static_cast<double>(0.37f), 2000.f};
  }
}

// Frequency of band edge i (Hz), from 300 Hz up to fmax on a logarithmic scale.
float EdgeFrequency(int i, float fmax) {
  return static_cast<float>(std::exp(i * std::log(fmax / 300.0) / 33 + std::log(300.0)));
}

// Keeps the low 32 - maskbits bits, so 4 gives 0x0fffffff. Both ends are handled apart because
// shifting a 32-bit value by 32 is undefined.
uint32_t CompareMask(int maskbits) {
  const int bits = 32 - maskbits;
  if (bits <= 0) return 0u;
  if (bits >= 32) return 0xffffffffu;
  return (1u << bits) - 1u;
}

int CountBits(int maskbits) { return maskbits >= 32 ? 0 : 32 - maskbits; }

void PushHistory(IntBuffer* history, uint32_t word, int keep) {
  const int32_t v = static_cast<int32_t>(word);
  int_buffer_append(history, &v, 1);
  if (history->count > keep) int_buffer_drop_front(history, history->count - keep);
}

void UpdateActivity(FpCertify* fp, float level) {
  const int32_t sum = runsum_push(&fp->active, level > fp->faractivedb ? 1 : 0);
  fp->activefraction = static_cast<float>(sum) * fp->active.inv_length;
}

// Changing the length empties the activity window, so activity has to build up again over the
// following hops. Only thrcand is rescaled here; the caller must set simcert and thrcert to match.
// With simcand 0.65, 32 bits and length 20, thrcand is 224 differing bits.
void SetMatchLength(FpCertify* fp, int length) {
  fp->matchlen = length;
  fp->active.length = length;
  runsum_set_length(&fp->active);
  runsum_reset(&fp->active);
  const int bits = CountBits(fp->maskbits);
  fp->thrcand = static_cast<int32_t>((1.f - fp->simcand) * bits * length);
}

// Distances of the newest L near words against every far position j = 0..F-L; writes best
// and second best positions (ties keep the earlier one). Returns the number of positions.
int MatchDistances(const FpCertify* fp, const int32_t* near, int L, int* dist, int* best,
                   int* second) {
  const int F = fp->far_history.count;
  const uint32_t mask = CompareMask(fp->maskbits);
  // Position j = F - L lines the near window up with the newest far words, meaning no delay; each
  // step towards 0 is one hop more. With F = 116, L = 30 and a best position of 76, the delay is
  // 10 hops.
  const int positions = F - L + 1;
  for (int j = 0; j < positions; ++j) {
    int d = 0;
    for (int t = 0; t < L; ++t) {
      const uint32_t x =
          static_cast<uint32_t>(fp->far_history.data[j + t]) ^ static_cast<uint32_t>(near[t]);
      d += __builtin_popcount(x & mask);
    }
    dist[j] = d;
  }
  // One pass keeps the two smallest distances: 5, 3, 4 starts with b = 1, s = 0 and ends with s =
  // 2. Callers need at least two positions for the second index to be valid.
  int b = 0, s = 1;
  if (positions > 1 && dist[1] < dist[0]) {
    b = 1;
    s = 0;
  }
  for (int j = 2; j < positions; ++j) {
    if (dist[j] < dist[b]) {
      s = b;
      b = j;
    } else if (dist[j] < dist[s]) {
      s = j;
    }
  }
  *best = b;
  *second = s;
  return positions;
}

// Clears results only and leaves thresholds and configuration alone. The negative delays mean that
// nothing has been certified yet, and the activity of -1 keeps the activity gates shut until a
// first hop arrives.
void ResetResults(FpCertify* fp) {
  fp->delayms = kResetDelayMs;
  fp->jumpcount = 0;
  fp->canddelay = kResetDelay;
  fp->found = 0;
  fp->delayhops = kResetDelay;
  fp->updated = 0;
  fp->bestdist = kResetBestDist;
  fp->activefraction = -1.f;
  fp->farpeakdb = kPeakFloorDb;
  fp->maxsim_maxlen = 0.f;
  fp->maxsim_searchlen = 0.f;
  fp->maxsim_quietlen = 0.f;
  fp->quiet_hops = 0;
  fp->loud_hops = 0;
  fp->candflag = 0;
  fp->strongflag = 0;
  fp->nearhang = 0;
  std::memset(&fp->ori_out, 0, sizeof(fp->ori_out));
  std::memset(&fp->tbi_out, 0, sizeof(fp->tbi_out));
}

}  // namespace

void afp_reset(AfpState* afp) {
  std::memset(afp->prev_energy, 0, sizeof(afp->prev_energy));
  std::memset(afp->spec_re, 0, sizeof(afp->spec_re));
  std::memset(afp->spec_im, 0, sizeof(afp->spec_im));
  std::memset(afp->queue.data, 0, sizeof(afp->queue.data));
  winopt_reset(&afp->owas);
  envelope_reset(&afp->level);
  afp->warmup = 0;
}

// The caller sets mode, in_rate and level_flag beforehand; the rest is derived from them.
void afp_cfg(AfpState* afp) {
  RTC_CHECK(afp->mode >= 0 && afp->mode <= 2) << "afp_cfg: mAHRAFS->mode";
  afp->owas.N = kAfpWindow;
  afp->owas.Offset = kAfpHop;
  afp->owas.type = kWindowHann;
  RTC_CHECK(afp->owas.N <= WINDOWLEN_SAMPLE) << "afp_cfg: mAHRAFS->owas.N <= WINDOWLEN_SAMPLE";
  winopt_cfg(&afp->owas);
  opt_rfftcfg(&afp->fft, kAfpWindow);

  const ModeRow row = ModeParameters(afp->mode);
  afp->duration = row.duration;
  afp->fmax = row.fmax;
  afp->channels = 1;
  afp->work_rate = afp->mode == 0 ? 16000 : static_cast<int32_t>(kAfpWindow / afp->duration);
  ResampleState* rs = &afp->resampler;
  rs->in_rate = afp->in_rate;
  rs->channels = 1;
  rs->out_rate = afp->work_rate;
  rs->order = kResampleOrder;
  rs->pick_only = 0;
  rs->method = kResampleLinearPlain;
  // Equal rates leave the resampler unconfigured, which works because afp_proc makes the same
  // comparison and bypasses it.
  if (afp->in_rate != afp->work_rate) resample_cfg(rs);

  afp->level.channels = 1;
  afp->level.rate = afp->work_rate;
  afp->level.param2 = 0.5f;
  afp->level.release_ms = 300.f;
  envelope_cfg(&afp->level);

  for (int i = 0; i <= kAfpBands; ++i) {
    const float f = EdgeFrequency(i, afp->fmax);
    // Bin spacing is work_rate / 256, and the added 0.5 rounds to the nearest bin. In mode 1 the
    // lowest edge is 300 * 256 / 5535 = 13.9, so bin 14.
    const float bin = f * 256.f / static_cast<float>(afp->work_rate);
    afp->edges[i] = static_cast<int32_t>(static_cast<double>(bin) + 0.5);
  }
}

int afp_proc(AfpState* afp, const int16_t* samples, int count, uint32_t* words, int* word_count,
             float* levels, int* level_count) {
  *word_count = 0;
  *level_count = 0;
  if (count > 0) {
    if (afp->in_rate != afp->work_rate) {
      // The working rate is at most the input rate in every mode but 0 at 8 kHz: allow 2x.
      constexpr int kChunk = 4096;
      // Resampling in chunks bounds this stack buffer however large the caller's block is.
      int16_t resampled[2 * kChunk + 64];
      int pos = 0;
      while (pos < count) {
        const int chunk = count - pos < kChunk ? count - pos : kChunk;
        int out = 0;
        resample_proc(&afp->resampler, samples + pos, chunk, resampled, &out);
        sample_buffer_append(&afp->queue, resampled, out);
        pos += chunk;
      }
    } else {
      sample_buffer_append(&afp->queue, samples, count);
    }
  }
  int16_t hop[kAfpHop];
  float frame[kAfpWindow];
  float power[kAfpWindow];
  // Less than a full hop stays queued, so block sizes need not be multiples of 64. A call with
  // count 0 still works through hops left over from earlier calls.
  while (afp->queue.count >= kAfpHop && *level_count < kAfpMaxHopsPerCall) {
    sample_buffer_take_exact(&afp->queue, hop, kAfpHop);
    if (afp->level_flag == 1) {
      levels[(*level_count)++] = envelopeagvdb_proc(&afp->level, hop, kAfpHop, nullptr);
    }
    winopt_proc(&afp->owas, hop, frame);
    // The window needs four hops of 64 before it holds 256 real samples. The first three therefore
    // yield a level but no word, and the two counts differ for that call.
    if (afp->warmup < kAfpWindow) {
      afp->warmup += kAfpHop;
      if (afp->warmup < kAfpWindow) continue;
    }
    opt_rfft(&afp->fft, frame, kAfpWindow);
    opt_rfft_spectrum(afp->spec_re, afp->spec_im, frame, kAfpWindow);
    for (int k = 0; k < kAfpWindow; ++k) {
      power[k] = afp->spec_re[k] * afp->spec_re[k] + afp->spec_im[k] * afp->spec_im[k];
    }
    float energy[kAfpBands];
    for (int b = 0; b < kAfpBands; ++b) {
      float e = 0.f;
      // Edges past the spectrum (mode 2) add nothing: those bins hold zeros.
      const int hi = afp->edges[b + 1] < kAfpWindow ? afp->edges[b + 1] : kAfpWindow;
      for (int k = afp->edges[b]; k < hi; ++k) e += power[k];
      energy[b] = e;
    }
    uint32_t word = 0;
    for (int b = 0; b < 32; ++b) {
      // Only the sign of the change counts, so a constant gain on one signal leaves its words
      // essentially unchanged. If two bands go from 7 and 3 to 9 and 4, their difference grows
      // from 4 to 5 and the bit is set; an equal difference, as in digital silence, leaves it 0.
      if (energy[b] - energy[b + 1] > afp->prev_energy[b] - afp->prev_energy[b + 1]) {
        word |= 1u << b;
      }
    }
    std::memcpy(afp->prev_energy, energy, sizeof(energy));
    words[(*word_count)++] = word;
  }
  return 0;
}

void fpcertify_reset(FpCertify* fp) {
  runsum_reset(&fp->active);
  afp_reset(&fp->ori);
  afp_reset(&fp->tbi);
  int_buffer_clear(&fp->far_history);
  int_buffer_clear(&fp->near_history);
  ResetResults(fp);
}

// Sets tuning values only; both sample rates must still be filled in before fpcertify_cfg. The
// three match lengths should stay distinct, because the near step tells its modes apart by
// comparing the current length with them.
void fpcertify_default(FpCertify* fp) {
  fp->minfreq = 0.f;
  fp->mode = 1;
  fp->searchlen = 20;
  fp->quietlen = 25;
  fp->maxlen = 30;
  fp->simcand = 0.65f;
  fp->simactive = 0.6f;
  fp->faractivedb = -36.f;
  fp->farmindb = -75.f;
  fp->activefrac = 0.45f;
  fp->maxdelayms = 1000;
  fp->maxjumpms = 5000;
}

void fpcertify_cfg(FpCertify* fp) {
  RTC_CHECK(fp->orisamplerate == fp->tbisamplerate)
      << "fpcertify_cfg: mFPAU->orisamplerate == mFPAU->tbisamplerate";
  RTC_CHECK(fp->maxlen >= 1 && fp->maxlen <= kRunSumMax && fp->searchlen >= 1 &&
            fp->searchlen <= kRunSumMax && fp->quietlen >= 1 && fp->quietlen <= kRunSumMax)
      << "fpcertify_cfg: match lengths";
  fp->ori.mode = fp->mode;
  // Levels must be on for both extractors, since the loops that fill the histories run over
  // levels_count.
  fp->ori.level_flag = 1;
  fp->ori.in_rate = fp->orisamplerate;
  afp_cfg(&fp->ori);
  fp->tbi.mode = fp->mode;
  fp->tbi.level_flag = 1;
  fp->tbi.in_rate = fp->tbisamplerate;
  afp_cfg(&fp->tbi);

  fp->far_history.count = 0;
  fp->near_history.count = 0;
  fp->matchlen = fp->maxlen;
  fp->active.length = fp->maxlen;
  runsum_set_length(&fp->active);

  // Takes the first band edge above minfreq. With minfreq 0 that is edge 0 and all 32 bits are
  // compared; if no edge lies above it, k stays 34, no bits remain and the match steps give up
  // early.
  int k = kAfpBands + 1;
  for (int i = 0; i <= kAfpBands; ++i) {
    if (EdgeFrequency(i, fp->ori.fmax) > fp->minfreq) {
      k = i;
      break;
    }
  }
  fp->maskbits = k;
  const int bits = CountBits(k);
  fp->simcert = fp->simactive;
  // Thresholds are counts of differing bits, truncated. With the defaults and 32 * 30 = 960
  // compared bits, thrcand is 336 and thrstrong 393.
  fp->thrcand = static_cast<int32_t>((1.f - fp->simcand) * bits * fp->matchlen);
  fp->thrstrong = static_cast<int32_t>(fp->maxlen * (bits * 0.41));
  fp->thrcert = static_cast<int32_t>((1.f - fp->simactive) * bits * fp->matchlen);
  // The largest delay in whole hops: 1000 ms at 5535 Hz is 86.48 hops, truncated to 86.
  fp->searchrange = static_cast<int32_t>(static_cast<float>(fp->maxdelayms) *
                                         static_cast<float>(fp->tbi.work_rate) / 1000.f /
                                         static_cast<float>(kAfpHop));
  // The far history keeps searchrange + maxlen words in a 500-word buffer.
  RTC_CHECK(fp->searchrange + fp->maxlen <= kMaxHistory) << "fpcertify_cfg: searchrange";
}

void fpcertify_proc_ecdelay_far(FpCertify* fp, const int16_t* far, int count) {
  AfpOutput* out = &fp->ori_out;
  if (fp->fargiven != kFpGivenMarker) {
    afp_proc(&fp->ori, far, count, out->words, &out->words_count, out->levels, &out->levels_count);
  }
  // The marker holds for one step only. In that step the samples passed in are ignored and this
  // record's own extractor does not advance.
  fp->fargiven = 0;
  float peak = kPeakFloorDb;
  for (int i = 0; i < out->levels_count; ++i) {
    const float level = out->levels[i];
    // Words are stored only when each hop has one; during warm-up the counts differ and an index
    // into words could pass the valid entries.
    if (out->words_count == out->levels_count) {
      PushHistory(&fp->far_history, out->words[i], fp->searchrange + fp->maxlen);
    }
    UpdateActivity(fp, level);
    if (level > peak) {
      peak = level;
      fp->farpeakdb = level;
    }
    // The two counters give hysteresis. Loud hops clear the quiet count only from the twelfth on,
    // so a brief burst does not end a quiet stretch, and the loud count is cleared once more than
    // 60 quiet hops have gathered. Both saturate, so they cannot overflow.
    if (level > kLoudDb) {
      if (fp->loud_hops >= 11) fp->quiet_hops = 0;
      if (fp->loud_hops <= 9999) ++fp->loud_hops;
    } else if (fp->quiet_hops > 99999) {
      fp->loud_hops = 0;
    } else {
      if (fp->quiet_hops++ >= 60) fp->loud_hops = 0;
    }
  }

  const int bits = CountBits(fp->maskbits);
  int L;
  float simcert;
  float thrcert;
  // A short window gives a first delay sooner but matches by chance more easily, hence the
  // stricter 0.665. After a delay is found, a long quiet stretch selects quietlen and otherwise
  // maxlen applies.
  if (fp->found == 0) {
    L = fp->searchlen;
    simcert = 0.665f;
    thrcert = bits * 0.335f * L;
  } else if (fp->quiet_hops >= 51) {
    L = fp->quietlen;
    simcert = 0.67f;
    thrcert = bits * 0.33f * L;
  } else {
    L = fp->maxlen;
    simcert = fp->simactive;
    thrcert = (1.f - fp->simactive) * bits * L;
  }
  // Acting only on a change matters: SetMatchLength empties the activity window, and doing that
  // every call would keep it from ever filling.
  if (L != fp->matchlen) {
    SetMatchLength(fp, L);
    fp->simcert = simcert;
    fp->thrcert = static_cast<int32_t>(thrcert);
  }
}

void fpcertify_proc_ecdelay_near(FpCertify* fp, const int16_t* near, int count, int hold) {
  AfpOutput* out = &fp->tbi_out;
  if (fp->neargiven != kFpGivenMarker) {
    afp_proc(&fp->tbi, near, count, out->words, &out->words_count, out->levels, &out->levels_count);
  }
  fp->neargiven = 0;
  if (out->words_count == out->levels_count) {
    for (int i = 0; i < out->levels_count; ++i) {
      // Keeps maxlen words even while a shorter length is in use, so a switch to a longer one need
      // not wait for new near words.
      PushHistory(&fp->near_history, out->words[i], fp->maxlen);
    }
  }
  fp->updated = 0;
  const int L = fp->matchlen;
  const int F = fp->far_history.count;
  // The near window must hold L words too; with a full window this is its newest L words.
  if (F < L + 2 || fp->near_history.count < L) return;
  const int B = L * CountBits(fp->maskbits);
  if (B <= 0) return;

  int dist[kMaxHistory];
  int best, second;
  const int positions = MatchDistances(fp, fp->near_history.data + fp->near_history.count - L, L,
                                       dist, &best, &second);
  fp->bestdist = dist[best];
  // Share of equal bits; unrelated words agree on about half, so chance sits near 0.5.
  const float sim = static_cast<float>(1.0 - static_cast<double>(dist[best]) / B);
  const int best_delay = F - L - best;
  const int second_delay = F - L - second;

  fp->candflag =
      dist[best] < fp->thrcand && fp->farpeakdb > -33.f && fp->activefraction > fp->activefrac;
  if (fp->candflag) fp->canddelay = best_delay;

  float S = fp->simcert;
  float* running_max = nullptr;
  float fallback = 0.6f;
  if (L == fp->searchlen) {
    running_max = &fp->maxsim_searchlen;
  } else if (L == fp->quietlen) {
    running_max = &fp->maxsim_quietlen;
  } else if (L == fp->maxlen) {
    running_max = &fp->maxsim_maxlen;
    fallback = 0.59f;
  }
  // The strict threshold applies only once this length has reached it since the last reset. If the
  // best so far is 0.63 against S = 0.665, S drops to 0.6 and a match of 0.63 passes; after a 0.67
  // has been seen, 0.665 holds.
  if (running_max != nullptr) {
    if (sim > *running_max) *running_max = sim;
    if (S > *running_max) S = fallback;
  }
  if (!(sim > S && fp->farpeakdb > fp->farmindb && fp->activefraction > 0.9f * fp->activefrac)) {
    return;
  }
  if (fp->found == 0) {
    fp->delayhops = best_delay;
    // With hold set, the search length stays in use and each later certification replaces the
    // delay without the comparisons below.
    if (hold != 1) fp->found = 1;
    fp->updated = 1;
    return;
  }
  const float sim2 = static_cast<float>(1.0 - static_cast<double>(dist[second]) / B);
  const int p = fp->delayhops;
  bool accept;
  // Neighbouring positions often score alike, so moving by one hop off the stored delay needs a
  // clear lead, larger for an increase than for a decrease. At 960 bits, 0.055 means at least 53
  // fewer differing bits and 0.045 at least 44.
  if (std::abs(best - second) <= 1) {
    if (p == second_delay) {
      accept = sim - sim2 > (best_delay > second_delay ? 0.055f : 0.045f);
    } else {
      accept = p >= best_delay || sim - sim2 > 0.013f;
    }
  } else if (std::abs(p - second_delay) <= 1) {
    accept = sim - sim2 > 0.02f;
  } else {
    // A stored delay outside the current range (the match length grew) counts as no match.
    const int jp = F - L - p;
    const int dp = jp >= 0 && jp < positions ? dist[jp] : B;
    const float simp = static_cast<float>(1.0 - static_cast<double>(dp) / B);
    // The new position has to beat the stored delay's own match, and by more when that one still
    // passes the threshold.
    accept = sim - simp > (simp > S ? 0.025f : 0.009f);
  }
  if (accept) fp->delayhops = best_delay;
  // Set even when the stored delay is kept: it reports a certified match, not a change.
  fp->updated = 1;
}

// Takes activity and peak from the second signal, whereas the separate steps take them from the
// far end. It never changes the match length and ignores the given markers.
int fpcertify_proc(FpCertify* fp, const int16_t* ori, int orilen, const int16_t* tbi, int tbilen) {
  RTC_CHECK(orilen == tbilen) << "fpcertify_proc: orilen == tbilen";
  AfpOutput* o = &fp->ori_out;
  AfpOutput* t = &fp->tbi_out;
  afp_proc(&fp->ori, ori, orilen, o->words, &o->words_count, o->levels, &o->levels_count);
  afp_proc(&fp->tbi, tbi, tbilen, t->words, &t->words_count, t->levels, &t->levels_count);
  RTC_CHECK(o->words_count == t->words_count) << "fpcertify_proc: orisuboutnum == tbisuboutnum";
  const int L = fp->matchlen;
  float peak = kPeakFloorDb;
  for (int i = 0; i < t->levels_count; ++i) {
    if (t->words_count == t->levels_count) {
      PushHistory(&fp->far_history, o->words[i], fp->searchrange + L);
      PushHistory(&fp->near_history, t->words[i], L);
    }
    UpdateActivity(fp, t->levels[i]);
    if (t->levels[i] > peak) peak = t->levels[i];
  }
  fp->updated = 0;
  // Requires a completely full far history, so F - L equals searchrange and the delay below is
  // simply searchrange - best.
  if (fp->far_history.count != fp->searchrange + L || fp->near_history.count < L) {
    fp->candflag = 0;
    return 0;
  }
  const int B = L * CountBits(fp->maskbits);
  if (B <= 0) return 0;
  int dist[kMaxHistory];
  int best, second;
  MatchDistances(fp, fp->near_history.data + fp->near_history.count - L, L, dist, &best, &second);
  fp->bestdist = dist[best];
  const int best_delay = fp->searchrange - best;
  // The hangover counts calls, not hops: after a loud call, candidates stay possible for 23
  // quieter ones.
  if (peak > kLoudDb) {
    fp->nearhang = 24;
  } else if (fp->nearhang > 0) {
    --fp->nearhang;
  }
  fp->candflag =
      dist[best] < fp->thrcand && fp->nearhang > 0 && fp->activefraction > fp->activefrac;
  if (fp->candflag) fp->canddelay = best_delay;
  fp->strongflag =
      dist[best] < fp->thrstrong && peak > kLoudDb && fp->activefraction > fp->activefrac;
  if (dist[best] < fp->thrcert && peak > fp->farmindb &&
      fp->activefraction > 0.9f * fp->activefrac) {
    if (fp->found == 0) {
      fp->found = 1;
      // Once a delay is found, only an increase to a position next to the runner-up needs the
      // extra margin of 0.013.
      fp->delayhops = best_delay;
    } else if (std::abs(best - second) > 1 || fp->delayhops >= best_delay ||
               static_cast<float>(dist[second] - dist[best]) / B > 0.013f) {
      fp->delayhops = best_delay;
    }
    fp->updated = 1;
  }
  return fp->candflag;
}

// Ten hops at 5535 Hz give 10 * 64 * 1000 / 5535 = 115.6 ms. Decreases and moderate increases are
// taken at once, while an increase of maxjumpms or more must be seen in five calls with `updated`
// set. Calling this more than once per block would count the same match repeatedly.
float fpcertify_delayms(FpCertify* fp) {
  const float d =
      static_cast<float>(fp->delayhops) * kAfpHop * 1000.f / static_cast<float>(fp->tbi.work_rate);
  if (d < 0.f) return fp->delayms;
  if (d < fp->delayms || fp->delayms < 0.f || d - fp->delayms < fp->maxjumpms) {
    fp->delayms = d;
    fp->jumpcount = 0;
  } else if (fp->updated && ++fp->jumpcount >= 5) {
    fp->delayms = d;
    fp->jumpcount = 0;
  }
  return fp->delayms;
}

// Call it after the far step of `src` and before that of `dst`. Both records need the same mode,
// because the mode decides which bands the bits describe.
void fpcertify_sharefar(FpCertify* dst, const FpCertify* src) {
  dst->ori_out = src->ori_out;
  dst->fargiven = kFpGivenMarker;
}

}  // namespace pelmor_apm
