/*
 * Drives the fingerprint delay certifier with repeatable noise bursts and checks which delay it
 * certifies, when it refuses, and how its match length adapts. Most cases get a configured
 * certifier from MakeCertify and push audio through FeedBoth, far block before the near block of
 * the same position. Tests that need exact hop counts run at 5535 Hz, where a hop is 64 samples or
 * about 11.56 ms. The 16 kHz cases see hops of about 185 input samples, so their 160-sample blocks
 * do not line up with hops.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/audio_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace pelmor_apm {
namespace {

// Noise bursts whose level and colour change every few hops, like syllables: the
// fingerprints of different positions then differ clearly.
std::vector<int16_t> Bursts(int count, int rate, uint32_t seed) {
  // The fixed seed repeats the same signal on every run with the same standard library.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::uniform_real_distribution<float> uni(0.f, 1.f);
  std::vector<int16_t> out(count);
  const int segment = rate / 20;
  float gain = 0.f, colour = 0.f, prev = 0.f;
  for (int i = 0; i < count; ++i) {
    if (i % segment == 0) {
      // A segment is 50 ms, 800 samples at 16 kHz. About one in five is nearly silent at gain 300,
      // and the rest lie between 2000 and 8000.
      gain = uni(rng) < 0.2f ? 300.f : 2000.f + 6000.f * uni(rng);
      // The coefficient stays within -0.9 and 0.9. A magnitude of 1 or more would let the
      // recursion below grow without bound.
      colour = 1.8f * uni(rng) - 0.9f;
    }
    prev = colour * prev + normal(rng);
    // The clamp comes before the cast because converting a float outside the int16 range is
    // undefined. At gain 8000 and colour 0.9 the deviation is about 9200, so rare peaks can reach
    // the limit.
    out[i] = static_cast<int16_t>(std::max(-32000.f, std::min(32000.f, gain * prev * 0.5f)));
  }
  return out;
}

// The rates and the delay limit are written after the defaults and before fpcertify_cfg, so that
// the configuration is worked out from them. The closing reset then starts the certifier clean
// with that configuration.
std::unique_ptr<FpCertify> MakeCertify(int rate, int maxdelayms = 1000) {
  auto fp = std::make_unique<FpCertify>();
  fpcertify_reset(fp.get());
  fpcertify_default(fp.get());
  fp->orisamplerate = rate;
  fp->tbisamplerate = rate;
  fp->maxdelayms = maxdelayms;
  fpcertify_cfg(fp.get());
  fpcertify_reset(fp.get());
  return fp;
}

// Feeds far, then near, in blocks; returns the certifier after the last block.
void FeedBoth(FpCertify* fp, const std::vector<int16_t>& far, const std::vector<int16_t>& near,
              int block) {
  // A trailing part shorter than a block is not fed. The near vector must be at least as long as
  // the far one, because only the far size bounds the loop.
  for (size_t pos = 0; pos + block <= far.size(); pos += block) {
    fpcertify_proc_ecdelay_far(fp, far.data() + pos, block);
    fpcertify_proc_ecdelay_near(fp, near.data() + pos, block, 0);
    fpcertify_delayms(fp);
  }
}

TEST(AudioFingerprintTest, DefaultsGiveThePublishedThresholdsAndRanges) {
  auto fp = MakeCertify(16000);
  EXPECT_EQ(fp->thrcand, 336);
  EXPECT_EQ(fp->thrstrong, 393);
  EXPECT_EQ(fp->thrcert, 383);
  // 1000 ms over 11.56 ms per hop is 86.5, cut to 86. The 1800 ms limit below gives 155.7, cut to
  // 155.
  EXPECT_EQ(fp->searchrange, 86);
  EXPECT_EQ(fp->maskbits, 0);
  EXPECT_EQ(fp->tbi.work_rate, 5535);
  EXPECT_EQ(MakeCertify(16000, 1800)->searchrange, 155);
  const int edges[34] = {14,  15,  17,  18,  20,  22,  24,  26,  28,  31, 33, 37,
                         40,  44,  48,  52,  57,  62,  68,  74,  81,  88, 96, 105,
                         115, 126, 137, 150, 164, 179, 195, 213, 233, 254};
  for (int i = 0; i < 34; ++i) EXPECT_EQ(fp->tbi.edges[i], edges[i]) << i;
  // After a reset no delay is certified.
  EXPECT_EQ(fp->found, 0);
  // -123 is what the delay query returns while nothing is certified, so callers can tell it from a
  // true delay of 0.
  EXPECT_FLOAT_EQ(fpcertify_delayms(fp.get()), -123.f);
}

TEST(AudioFingerprintTest, FirstWordComesWithTheFourthHopAndEveryHopHasALevel) {
  auto afp = std::make_unique<AfpState>();
  afp->mode = 1;
  afp->in_rate = 5535;  // the working rate: no resampling
  afp->level_flag = 1;
  afp_cfg(afp.get());
  afp_reset(afp.get());
  afp->queue.count = 0;
  const std::vector<int16_t> x = Bursts(64 * 6, 5535, 1);
  uint32_t words[kAfpMaxHopsPerCall];
  float levels[kAfpMaxHopsPerCall];
  // Starting at -1 shows that the call writes both counts even when it produces nothing.
  int nw = -1, nl = -1;
  // 63 samples are one short of a hop. Each later call of 64 completes exactly one hop and leaves
  // 63 waiting again.
  afp_proc(afp.get(), x.data(), 63, words, &nw, levels, &nl);
  EXPECT_EQ(nw, 0);
  EXPECT_EQ(nl, 0);
  const int expected_words[] = {0, 0, 0, 1, 1};
  for (int hop = 0; hop < 5; ++hop) {
    afp_proc(afp.get(), x.data() + 63 + 64 * hop, 64, words, &nw, levels, &nl);
    EXPECT_EQ(nl, 1) << hop;
    EXPECT_EQ(nw, expected_words[hop]) << hop;
  }
}

TEST(AudioFingerprintTest, IdenticalActiveSignalsCertifyDelayZero) {
  auto fp = MakeCertify(16000);
  const std::vector<int16_t> x = Bursts(16000 * 3, 16000, 2);
  FeedBoth(fp.get(), x, x, 160);
  EXPECT_EQ(fp->found, 1);
  EXPECT_EQ(fp->delayhops, 0);
  EXPECT_FLOAT_EQ(fp->delayms, 0.f);
}

TEST(AudioFingerprintTest, FarDelayedByTenHopsCertifiesTenHops) {
  // At the working rate the shift of 640 samples is exactly ten hops, or 640 / 5535 = 115.6 ms.
  constexpr int kRate = 5535;
  constexpr int kDelay = 10 * kAfpHop;
  auto fp = MakeCertify(kRate);
  const std::vector<int16_t> far = Bursts(kRate * 4, kRate, 3);
  std::vector<int16_t> near(far.size(), 0);
  // The near end is the lagging copy, so a positive hop count means that near follows far.
  for (size_t i = kDelay; i < far.size(); ++i) near[i] = far[i - kDelay];
  FeedBoth(fp.get(), far, near, kAfpHop);
  EXPECT_EQ(fp->found, 1);
  EXPECT_EQ(fp->delayhops, 10);
  EXPECT_NEAR(fpcertify_delayms(fp.get()), 115.6f, 0.1f);
}

TEST(AudioFingerprintTest, QuietFarEndNeverCertifies) {
  auto fp = MakeCertify(16000);
  std::vector<int16_t> x = Bursts(16000 * 3, 16000, 4);
  // Integer division also turns every sample below 200 in magnitude into 0. Both ends stay
  // identical, so only the low level can prevent certification.
  for (auto& v : x) v = static_cast<int16_t>(v / 200);  // about -50 dBFS and below
  FeedBoth(fp.get(), x, x, 160);
  EXPECT_EQ(fp->found, 0);
  EXPECT_LE(fp->activefraction, 0.f);
  EXPECT_FLOAT_EQ(fpcertify_delayms(fp.get()), -123.f);
}

TEST(AudioFingerprintTest, MatchLengthFollowsQuietAndLoudFarEnd) {
  constexpr int kRate = 5535;
  auto fp = MakeCertify(kRate);
  const std::vector<int16_t> loud = Bursts(kRate * 3, kRate, 5);
  FeedBoth(fp.get(), loud, loud, kAfpHop);
  ASSERT_EQ(fp->found, 1);
  EXPECT_EQ(fp->matchlen, 30);
  const std::vector<int16_t> silence(kAfpHop * 80, 0);
  int hops = 0;
  // Stops at the first hop that changes the match length. The bound of 80 is the length of the
  // silence buffer.
  for (; hops < 80 && fp->matchlen == 30; ++hops) {
    fpcertify_proc_ecdelay_far(fp.get(), silence.data() + hops * kAfpHop, kAfpHop);
  }
  // The level follower needs a few hops to fall below -45 dB; then 51 quiet hops switch.
  EXPECT_EQ(fp->matchlen, 25);
  EXPECT_GE(fp->quiet_hops, 51);
  // Continues from where the first loop stopped, so the index stays inside the silence buffer.
  for (int h = hops; h < 80; ++h) {
    fpcertify_proc_ecdelay_far(fp.get(), silence.data() + h * kAfpHop, kAfpHop);
  }
  std::vector<int16_t> tone(kAfpHop * 12);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(20000 * std::sin(0.3 * i));
  // Twelve loud hops, about 139 ms, are enough to restore the longer match, while the switch to
  // the shorter one took more than 50 quiet hops.
  for (int h = 0; h < 12; ++h) {
    fpcertify_proc_ecdelay_far(fp.get(), tone.data() + h * kAfpHop, kAfpHop);
  }
  EXPECT_EQ(fp->quiet_hops, 0);
  EXPECT_EQ(fp->matchlen, 30);
}

TEST(AudioFingerprintTest, JointStepFindsTheDelayOfALoop) {
  constexpr int kRate = 16000;
  auto fp = std::make_unique<FpCertify>();
  fpcertify_reset(fp.get());
  fpcertify_default(fp.get());
  fp->orisamplerate = kRate;
  fp->tbisamplerate = kRate;
  fpcertify_cfg(fp.get());
  const std::vector<int16_t> ori = Bursts(kRate * 4, kRate, 6);
  std::vector<int16_t> tbi(ori.size(), 0);
  // 1850 / 16000 s is 115.6 ms, the same ten hops as above.
  const int delay = 1850;  // ten hops at the working rate
  for (size_t i = delay; i < ori.size(); ++i) tbi[i] = ori[i - delay];
  for (size_t pos = 0; pos + 160 <= ori.size(); pos += 160) {
    // Both ends go in through one call here, instead of the separate far and near calls.
    fpcertify_proc(fp.get(), ori.data() + pos, 160, tbi.data() + pos, 160);
  }
  EXPECT_EQ(fp->found, 1);
  EXPECT_NEAR(fp->delayhops, 10, 1);
}

}  // namespace
}  // namespace pelmor_apm
