/*
 * Drives the aligner and the leak monitor with seeded synthetic bursts in 10 ms frames at 16 kHz,
 * apart from configuration checks at other rates. MakeAligner configures, then resets, and returns
 * null on refusal, so tests can probe the limits through it. The alignment test delays and halves
 * the far signal to make a known echo, then compares the frames handed out sample by sample.
 * Others read the queue, delay line and realign fields directly.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_delay_align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace pelmor_apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

std::vector<int16_t> Bursts(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::uniform_real_distribution<float> uni(0.f, 1.f);
  std::vector<int16_t> out(count);
  float gain = 0.f, colour = 0.f, prev = 0.f;
  for (int i = 0; i < count; ++i) {
    // Level and colour change every 800 samples, 50 ms at 16 kHz, with about one stretch in five
    // quiet, so that different moments of the signal can be told apart.
    if (i % 800 == 0) {
      gain = uni(rng) < 0.2f ? 300.f : 2000.f + 6000.f * uni(rng);
      colour = 1.8f * uni(rng) - 0.9f;
    }
    prev = colour * prev + normal(rng);
    out[i] = static_cast<int16_t>(std::max(-32000.f, std::min(32000.f, gain * prev * 0.5f)));
  }
  return out;
}

std::unique_ptr<ECAlign> MakeAligner(int rate = kRate, int preset = 0, int margin = 30) {
  auto al = std::make_unique<ECAlign>();
  al->oriFs = rate;
  al->tbiFs = rate;
  al->preset = preset;
  al->usebufrear = 0;
  al->framelen = rate / 100;
  al->marginms = margin;
  if (ECAlign_cfg(al.get()) != 0) return nullptr;
  ECAlign_reset(al.get());
  return al;
}

bool AllZero(const int16_t* x, int n) {
  return std::all_of(x, x + n, [](int16_t v) { return v == 0; });
}

TEST(EchoDelayAlignTest, ConfigurationRefusesWhatTheDelayLineCannotHold) {
  auto al = MakeAligner();
  ASSERT_NE(al, nullptr);
  EXPECT_EQ(al->remainlen, 17600);
  EXPECT_EQ(MakeAligner(kRate, 0, 51), nullptr);
  EXPECT_EQ(MakeAligner(32000, 1, 30), nullptr);  // 1900 ms at 32 kHz: 60800 samples
  EXPECT_EQ(MakeAligner(48000, 0, 30)->remainlen, 52800);
}

TEST(EchoDelayAlignTest, NoDelayBeforeFarAudioOrCertification) {
  auto al = MakeAligner();
  // Filling the output with 7 shows that the aligner really writes the zeros.
  std::vector<int16_t> near = Bursts(kFrame, 1), out(kFrame, 7);
  EXPECT_FLOAT_EQ(ECAlign_pronear1(al.get(), out.data(), kFrame, near.data(), kFrame),
                  kEcDelayNoFar);
  EXPECT_TRUE(AllZero(out.data(), kFrame));
  // The queue's initial zero frame reaches the delay line: no delay yet, zero frame.
  const std::vector<int16_t> x = Bursts(kFrame * 20, 2);
  for (int k = 0; k < 20; ++k) {
    // Step 0 runs on the queue's initial zero frame alone. Later, each queued frame moves to the
    // delay line before the output is chosen, leaving an empty queue and therefore silence while
    // no delay is certified.
    if (k > 0) ECAlign_profar(al.get(), x.data() + k * kFrame, kFrame);
    std::fill(out.begin(), out.end(), 7);
    EXPECT_FLOAT_EQ(ECAlign_pronear(al.get(), out.data(), kFrame, x.data() + k * kFrame, kFrame),
                    kEcDelayNone);
    EXPECT_TRUE(AllZero(out.data(), kFrame)) << k;
  }
}

TEST(EchoDelayAlignTest, CertifiedDelayLinesUpTheFarFrameWithItsEcho) {
  constexpr int kDelay = 3200;  // 200 ms
  auto al = MakeAligner();
  const int frames = 500;
  const std::vector<int16_t> far = Bursts(kFrame * frames, 3);
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = kDelay; i < far.size(); ++i) near[i] = static_cast<int16_t>(far[i - kDelay] / 2);
  std::vector<int16_t> out(kFrame);
  float d = kEcDelayNone;
  int shift = -1;
  int realigned = 0;
  for (int k = 0; k < frames; ++k) {
    ECAlign_profar(al.get(), far.data() + k * kFrame, kFrame);
    d = ECAlign_pronear(al.get(), out.data(), kFrame, near.data() + k * kFrame, kFrame);
    if (al->realign == kRealignFirst) {
      ++realigned;
      // The aligned frame starts (delay - margin) before this step's far frame.
      shift = static_cast<int>(std::max(d - 30.f, 0.f) / 1000.f * kRate);
    }
    // Between realignments the shift stays fixed even if d varies, because changes up to 12 ms do
    // not move the read position.
    if (shift >= 0 && k * kFrame - shift >= 0) {
      ASSERT_TRUE(std::equal(out.begin(), out.end(), far.begin() + k * kFrame - shift)) << k;
    }
  }
  EXPECT_GE(realigned, 1);
  EXPECT_NEAR(d, 200.f, 11.6f);
  // 186 samples are the 11.6 ms tolerance above at 16 kHz, rounded up.
  EXPECT_NEAR(shift, 3200 - 480, 186);
}

TEST(EchoDelayAlignTest, FarCallsRunningAheadFlushTheQueue) {
  auto al = MakeAligner();
  const std::vector<int16_t> x = Bursts(kFrame * 120, 4);
  std::vector<int16_t> out(kFrame);
  ECAlign_pronear(al.get(), out.data(), kFrame, x.data(), kFrame);
  // The near call switched queueing on and used up the zero frame. 110 * 160 = 17600 equals
  // remainlen, and a flush needs more than that, so the 111th frame triggers it and 17760 samples
  // go into a line trimmed to 17600.
  for (int k = 0; k < 110; ++k) ECAlign_profar(al.get(), x.data() + k * kFrame, kFrame);
  EXPECT_EQ(al->queue.count, 17600);
  EXPECT_EQ(al->realign, kRealignNone);
  ECAlign_profar(al.get(), x.data() + 110 * kFrame, kFrame);
  EXPECT_EQ(al->realign, kRealignFlushed);
  EXPECT_EQ(al->queue.count, 0);
  EXPECT_EQ(al->delay_line.count, al->remainlen);
}

TEST(EchoDelayAlignTest, LeakMonitorCountsOnlyLoudMatchingOutput) {
  auto leak = std::make_unique<ECDelay>();
  leak->far_rate = kRate;
  leak->near_rate = kRate;
  ECLeak_cfg(leak.get());
  ECLeak_reset(leak.get());
  const std::vector<int16_t> far = Bursts(kRate * 3, 5);
  std::vector<int16_t> quiet(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    // Clipping at 600 keeps this scaled copy of the far end just under the loudness test, which
    // needs more than 600, so a match alone must not count.
    quiet[i] = static_cast<int16_t>(std::max(-600, std::min(600, far[i] / 10)));
  }
  int hits = 0;
  for (size_t pos = 0; pos < far.size(); pos += kFrame) {
    ECLeak_profar(leak.get(), far.data() + pos, kFrame);
    hits += ECLeak_pronear(leak.get(), quiet.data() + pos, kFrame);
  }
  EXPECT_EQ(hits, 0);
  EXPECT_FLOAT_EQ(leak->echoms, 0.f);
  EXPECT_GT(leak->faractivems, 1000.f);

  ECLeak_reset(leak.get());
  // Feeding the far signal itself as the output can meet both conditions. The hit count carries on
  // from 0, and each hit adds 10 ms to echoms.
  for (size_t pos = 0; pos < far.size(); pos += kFrame) {
    ECLeak_profar(leak.get(), far.data() + pos, kFrame);
    hits += ECLeak_pronear(leak.get(), far.data() + pos, kFrame);
  }
  EXPECT_GT(hits, 100);
  EXPECT_FLOAT_EQ(leak->echoms, hits * 10.f);
}

}  // namespace
}  // namespace pelmor_apm
