/*
 * Aligns far audio with its echo by passing far frames through a queue and then a delay line.
 * ECAlign_profar feeds the second estimator on arrival and queues the frame; ECAlign_pronear moves
 * one queued frame on through ECAlign_profar1, which feeds the first estimator, and
 * ECAlign_pronear1 copies out the frame at readpos. A delay from the second estimator that still
 * lies inside the queue overrides that copy and flushes the queue. ECAlign_cfg must succeed first,
 * since it sets remainlen. The ECLeak functions work on a separate ECDelay and share only the
 * dithered far step and its setup.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_delay_align.h"

#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "ecdelay";
// Zeros in the delay line after a reset, so that a first delay can point into the past.
constexpr int kDelayLineResetFill = 51850;
// 20 ms at 48 kHz.
constexpr int kMaxFrame = 960;
constexpr float kDitherDb = -85.f;

struct Preset {
  int32_t searchlen;
  int32_t maxlen;
  float simcand;
  float simactive;
  float faractivedb;
  int32_t maxdelayms;
};

// Rows 0 and 2 are equal, and so are 1 and 3. The last column also sizes the delay line through
// RemainLength.
constexpr Preset kPresets[4] = {
    {20, 30, 0.65f, 0.6f, -36.f, 1000},
    {25, 25, 0.59f, 0.59f, -50.f, 1800},
    {20, 30, 0.65f, 0.6f, -36.f, 1000},
    {25, 25, 0.59f, 0.59f, -50.f, 1800},
};

void FixedValues(FpCertify* fp) {
  fp->mode = 1;
  fp->quietlen = 25;
  fp->minfreq = 0.f;
  fp->farmindb = -75.f;
  fp->activefrac = 0.45f;
  fp->maxjumpms = 5000;
  fp->fargiven = 0;
  fp->neargiven = 0;
}

void ConfigureDither(ECDelay* est) {
  est->dither.type = kGeneratorUniform;
  est->dither.level_db = kDitherDb;
  est->dither.channels = 1;
  est->dither.sample_rate = static_cast<float>(est->far_rate);
  gr_cfg(&est->dither);
}

void ResetEstimator(ECDelay* est) {
  fpcertify_reset(&est->fp);
  gr_init(&est->dither);
  est->echoms = 0.f;
  est->faractivems = 0.f;
}

// Far step of an estimator on a dithered copy, so that digital silence still gives words.
void DitheredFarStep(ECDelay* est, const int16_t* far, int count) {
  // Holds at most kMaxFrame samples, a limit ECAlign_cfg puts on framelen and ECLeak_profar checks
  // itself. Only the estimator gets the dithered copy; the delay line keeps the caller's samples.
  int16_t copy[kMaxFrame];
  gr_proc(&est->dither, far, count, copy);
  fpcertify_proc_ecdelay_far(&est->fp, copy, count);
}

void DropFront(SampleBuffer* buffer, int n) {
  if (n <= 0) return;
  if (n > buffer->count) n = buffer->count;
  std::memmove(buffer->data, buffer->data + n, sizeof(int16_t) * (buffer->count - n));
  buffer->count -= n;
}

// Moves every whole frame of the queue into the delay line; returns the samples moved.
int FlushQueue(ECAlign* al) {
  int16_t frame[kMaxFrame];
  int moved = 0;
  while (sample_buffer_take_exact(&al->queue, frame, al->framelen)) {
    ECAlign_profar1(al, frame, al->framelen);
    moved += al->framelen;
  }
  return moved;
}

int RemainLength(int maxdelayms, int rate) {
  // The extra 100 ms leave room beyond the preset's longest delay: preset 0 at 16 kHz gives 1100
  // ms, or 17600 samples.
  return static_cast<int>((maxdelayms + 100) / 1000.f * static_cast<float>(rate));
}

void CheckFrame(const ECAlign* al) {
  // ECAlign_cfg writes remainlen last, after its checks, so a record zeroed at creation fails here
  // until it is configured.
  RTC_CHECK(al->remainlen > 0) << "ECAlign: not configured";
  RTC_CHECK(al->usebufrear == 1 || al->usebufrear == 0)
      << "mAlign->usebufrear == 1 || mAlign->usebufrear == 0";
}

}  // namespace

void ECDelay_cfg(ECDelay* est) {
  RTC_CHECK(est->predelayms == 0) << "mECDelay->predelayms == 0";
  RTC_CHECK(est->preset >= 0 && est->preset <= 3) << "mECDelay->preset";
  const Preset& row = kPresets[est->preset];
  FpCertify* fp = &est->fp;
  fp->orisamplerate = est->far_rate;
  fp->tbisamplerate = est->near_rate;
  fp->searchlen = row.searchlen;
  fp->maxlen = row.maxlen;
  fp->simcand = row.simcand;
  fp->simactive = row.simactive;
  fp->faractivedb = row.faractivedb;
  fp->maxdelayms = row.maxdelayms;
  FixedValues(fp);
  fpcertify_cfg(fp);
  ConfigureDither(est);
}

int ECDelay_procnear(ECDelay* est, float* delay, const int16_t* near, int count) {
  fpcertify_proc_ecdelay_near(&est->fp, near, count, est->preset);
  const float d = fpcertify_delayms(&est->fp);
  if (d >= 0.f) {
    *delay = d - static_cast<float>(est->predelayms);
    return 1;
  }
  *delay = kEcDelayNone;
  return 0;
}

int ECAlign_cfg(ECAlign* al) {
  const int preset = al->preset;
  if (preset < 0 || preset > 3 || al->framelen <= 0 || al->framelen > kMaxFrame) {
    APM_LOG("ECAlign_cfg: preset %d or frame length %d out of range\n", preset, al->framelen);
    return -1;
  }
  const int remainlen = RemainLength(kPresets[preset].maxdelayms, al->oriFs);
  if (!(remainlen < BUFFLEN)) {
    APM_LOG("ECAlign_cfg: mAlign->remainlen < BUFFLEN (%d)\n", remainlen);
    return -1;
  }
  if (!(remainlen > al->tbiFs * 0.02)) {
    APM_LOG("ECAlign_cfg: mAlign->remainlen > mAlign->tbiFs*0.02 (%d)\n", remainlen);
    return -1;
  }
  if (!(al->marginms >= 0 && al->marginms <= 50)) {
    APM_LOG("ECAlign_cfg: mAlign->marginms >= 0 && mAlign->marginms <= 50 (%d)\n", al->marginms);
    return -1;
  }
  for (ECDelay* est : {&al->first, &al->second}) {
    est->preset = preset;
    est->predelayms = 0;
    est->far_rate = al->oriFs;
    est->near_rate = al->tbiFs;
    ECDelay_cfg(est);
    ResetEstimator(est);
  }
  al->remainlen = remainlen;
  return 0;
}

void ECAlign_reset(ECAlign* al) {
  al->delay_line.count = 0;
  // This is more than a 16 kHz line with preset 0 may hold: the first ECAlign_profar1 cuts 51850 +
  // 160 back to 17600. At 48 kHz the limit is 52800, so the line still grows at first.
  std::memset(al->delay_line.data, 0, sizeof(int16_t) * kDelayLineResetFill);
  al->delay_line.count = kDelayLineResetFill;
  al->queue.count = 0;
  // One silent frame in the queue gives the first near call something to move into the delay line
  // even if no far frame has been queued.
  std::memset(al->queue.data, 0, sizeof(int16_t) * al->framelen);
  al->queue.count = al->framelen;
  al->readpos = 0;
  ResetEstimator(&al->first);
  ResetEstimator(&al->second);
  al->farnew = 0;
  al->farseen = 0;
  al->realign = kRealignNone;
  al->queueon = 0;
}

void ECAlign_profar1(ECAlign* al, const int16_t* far, int count) {
  RTC_CHECK(al->framelen == count) << "mAlign->framelen == farlen";
  CheckFrame(al);
  DitheredFarStep(&al->first, far, count);
  sample_buffer_append(&al->delay_line, far, count);
  const int excess = al->delay_line.count - al->remainlen;
  if (excess > 0) {
    // Dropping samples from the front shifts the indices, so readpos moves along to keep naming
    // the same sample. It may turn negative; ECAlign_pronear1 clamps it.
    al->readpos -= excess;
    DropFront(&al->delay_line, excess);
  }
  al->farnew = 1;
  al->farseen = 1;
}

float ECAlign_pronear1(ECAlign* al, int16_t* aligned, int aligned_len, const int16_t* near,
                       int count) {
  if (al->farseen == 0) {
    std::memset(aligned, 0, sizeof(int16_t) * aligned_len);
    return kEcDelayNoFar;
  }
  RTC_CHECK(al->framelen == aligned_len) << "mAlign->framelen == faralignedpcmlen";
  RTC_CHECK(al->framelen == count) << "mAlign->framelen == nearlen";
  float d = kEcDelayNone;
  const int ok = ECDelay_procnear(&al->first, &d, near, count);
  al->realign = kRealignNone;
  const int fill = al->delay_line.count;
  if (ok) {
    // One frame forward per near frame. Once the line is full, each far frame also pushes one out,
    // so the distance to the newest sample stays constant.
    al->readpos += al->framelen;
    if (al->first.fp.updated && al->farnew == 1) {
      // The frame is taken marginms later than the delay says, so the echo still trails it. With
      // 200 ms, a margin of 30, 16 kHz and a fill of 17600, the target is about 17600 - (2720 +
      // 160) = 14720.
      const float dm = d - al->marginms > 0.f ? d - al->marginms : 0.f;
      const int target =
          fill - (static_cast<int>(dm / 1000.f * static_cast<float>(al->oriFs)) + al->framelen);
      const int moved = target > al->readpos ? target - al->readpos : al->readpos - target;
      // Shifts up to 12 ms, 192 samples at 16 kHz, are ignored so that small changes in the
      // estimate do not break the continuity of the far signal.
      if (moved > al->oriFs * 0.012) {
        al->readpos = target;
        al->realign = kRealignFirst;
      }
      al->farnew = 0;
    }
  } else {
    al->readpos = fill - al->framelen;
  }
  // Near calls without new far audio can push readpos past the last whole frame; the two bounds
  // keep the copy inside the filled part.
  if (al->readpos > fill - al->framelen) al->readpos = fill - al->framelen;
  if (al->readpos < 0) al->readpos = 0;

  if (ok) {
    std::memcpy(aligned, al->delay_line.data + al->readpos, sizeof(int16_t) * al->framelen);
  } else if (al->queue.count >= al->framelen) {
    std::memcpy(aligned, al->queue.data + al->queue.count - al->framelen,
                sizeof(int16_t) * al->framelen);
  } else {
    std::memset(aligned, 0, sizeof(int16_t) * al->framelen);
  }
  return d;
}

void ECAlign_profar(ECAlign* al, const int16_t* far, int count) {
  RTC_CHECK(al->framelen == count) << "mAlign->framelen == farlen";
  CheckFrame(al);
  // Until the first near call has set queueon, far frames reach only the second estimator and are
  // not kept.
  if (al->queueon) {
    sample_buffer_append(&al->queue, far, count);
    if (al->queue.count > al->remainlen) {
      FlushQueue(al);
      al->realign = kRealignFlushed;
    }
  }
  DitheredFarStep(&al->second, far, count);
}

float ECAlign_pronear(ECAlign* al, int16_t* aligned, int aligned_len, const int16_t* near,
                      int count) {
  CheckFrame(al);
  al->queueon = 1;
  int16_t frame[kMaxFrame];
  if (sample_buffer_take_exact(&al->queue, frame, al->framelen)) {
    ECAlign_profar1(al, frame, al->framelen);
  }
  const float d1 = ECAlign_pronear1(al, aligned, aligned_len, near, count);

  // The second estimator takes over the first one's tbi_out, so this has to follow
  // ECAlign_pronear1, where the first takes in the near frame.
  al->second.fp.tbi_out = al->first.fp.tbi_out;
  al->second.fp.neargiven = kFpGivenMarker;
  float d2 = kEcDelayNone;
  ECDelay_procnear(&al->second, &d2, near, count);
  if (al->second.fp.updated && d2 >= 0.f) {
    const int c = static_cast<int>(d2 / 1000.f * static_cast<float>(al->oriFs));
    const int qfill = al->queue.count;
    // With more than c samples queued, the echo's source has not reached the delay line yet. For
    // 1600 queued, a 50 ms delay and a 30 ms margin at 16 kHz, pos is 1600 - 960 + 480 = 1120.
    if (qfill > c && qfill >= al->framelen) {
      int pos = static_cast<int>(static_cast<float>(qfill - (c + al->framelen)) +
                                 al->marginms / 1000.f * static_cast<float>(al->oriFs));
      // A margin longer than the delay would point beyond the newest frame.
      if (pos > qfill - al->framelen) pos = qfill - al->framelen;
      if (pos < 0) pos = 0;
      std::memcpy(aligned, al->queue.data + pos, sizeof(int16_t) * al->framelen);
      // Must follow the copy, since it empties the queue. Moving 1600 samples into a line that
      // then holds 17600 makes readpos 17600 - 1600 + 1120 = 17120.
      const int moved = FlushQueue(al);
      al->realign = kRealignSecond;
      // `pos` counts in the queue; the frame it names now sits in the delay line, so the read
      // position must count there too (a queue index would read about a second too old).
      al->readpos = al->delay_line.count - moved + pos;
    }
  }
  // The first estimator's delay is returned even when the second chose the frame; realign tells
  // the two apart.
  return d1;
}

void ECLeak_reset(ECDelay* leak) {
  leak->echoms = 0.f;
  fpcertify_reset(&leak->fp);
  gr_init(&leak->dither);
  leak->faractivems = 0.f;
  levelvad_reset(&leak->vad);
}

void ECLeak_cfg(ECDelay* leak) {
  FpCertify* fp = &leak->fp;
  // The leak monitor searches shorter and asks more of an active match than the defaults.
  fpcertify_default(fp);
  fp->searchlen = 10;
  fp->quietlen = 10;
  fp->maxlen = 10;
  fp->simactive = 0.68f;
  fp->fargiven = 0;
  fp->neargiven = 0;
  fp->orisamplerate = leak->far_rate;
  fp->tbisamplerate = leak->near_rate;
  fpcertify_cfg(fp);
  ConfigureDither(leak);
  leak->vad.channels = 1;
  leak->vad.rate = leak->far_rate;
  levelvad_cfg(&leak->vad);
}

void ECLeak_profar(ECDelay* leak, const int16_t* far, int count) {
  RTC_CHECK(count > 0 && count <= kMaxFrame) << "ECLeak_profar: count";
  DitheredFarStep(leak, far, count);
  if (levelvad_proc(&leak->vad, far, count)) {
    leak->faractivems += static_cast<float>(count) * 1000.f / static_cast<float>(leak->far_rate);
  }
}

int ECLeak_pronear(ECDelay* leak, const int16_t* out, int count) {
  fpcertify_proc_ecdelay_near(&leak->fp, out, count, 0);
  bool loud = false;
  // One sample beyond 600 in magnitude is enough; 600 itself squares to 360000 and does not pass.
  // The largest square, 2^30, fits an int.
  for (int i = 0; i < count && !loud; ++i) loud = out[i] * out[i] > 360000;
  const FpCertify* fp = &leak->fp;
  // Share of matching bits: with matchlen 10 and maskbits 0, a distance of 80 out of 320 gives
  // 0.75 and passes, while 100 gives 0.6875 and does not.
  const float sim = 1.f - static_cast<float>(fp->bestdist) /
                              static_cast<float>(fp->matchlen * (32 - fp->maskbits));
  if (loud && sim > 0.69f) {
    leak->echoms += static_cast<float>(count) * 1000.f / static_cast<float>(leak->near_rate);
    return 1;
  }
  return 0;
}

}  // namespace pelmor_apm
