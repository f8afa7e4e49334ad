/*
 * Exercises the rational resampler end to end: a ResampleState is filled with rates, method and
 * order, resample_cfg derives the reduced ratio L/M and the routine, and resample_proc then
 * converts blocks of samples. The tests check that choice directly, then the properties a stream
 * relies on: output counts, level, delay, and state carried from one call to the next. Expected
 * values follow from the rates alone, so no stored reference audio is needed.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/rational_resampler.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

// The rates, method and order have to be in place before resample_cfg runs, because it derives L,
// M, the routine and the starting phase from them.
std::unique_ptr<ResampleState> Make(int in, int out, int channels, int method, int order,
                                    int pick_only = 0) {
  auto st = std::make_unique<ResampleState>();
  st->in_rate = in;
  st->out_rate = out;
  st->channels = channels;
  st->method = method;
  st->order = order;
  st->pick_only = pick_only;
  resample_cfg(st.get());
  return st;
}

TEST(RationalResamplerTest, ReducesTheRatio) {
  auto st = Make(44100, 16000, 1, kResampleLinear1, 8);
  // The common divisor of 44100 and 16000 is 100, which leaves 160 outputs for every 441 inputs.
  EXPECT_EQ(160, st->L);
  EXPECT_EQ(441, st->M);
  EXPECT_EQ(&D_I_linear, st->routine);
  // Starting on the last table entry, where frac is 0 and rest is 1, makes the first output the
  // sample before the block; the phase then wraps to 0.
  EXPECT_EQ(160 - 1, st->channel[0].phase);
  st = Make(48000, 16000, 1, kResampleShannon, 8);
  EXPECT_EQ(1, st->L);
  EXPECT_EQ(3, st->M);
  EXPECT_EQ(&D_Shannon, st->routine);
}

// Linear3 filters only when the rate falls and Linear4 only when it rises; in the other direction
// both use the plain interpolator. For Shannon the reduced ratio decides: 8000 to 16000 is 2/1,
// 32000 to 48000 is 3/2.
TEST(RationalResamplerTest, ChoosesTheRoutineByMethod) {
  struct Case {
    int in, out, method, pick;
    ResampleRoutine routine;
  } cases[] = {
      {8000, 16000, kResampleShannon, 0, I_Shannon},
      {48000, 16000, kResampleShannon, 1, resample_pick},
      {32000, 48000, kResampleShannon, 0, I_D_Shannon},
      {16000, 44100, kResampleLinear2, 0, I_D_linear},
      {44100, 16000, kResampleLinear3, 0, D_I_linear},
      {16000, 44100, kResampleLinear3, 0, linear_interp},
      {44100, 16000, kResampleLinear4, 0, linear_interp},
      {16000, 44100, kResampleLinear4, 0, I_D_linear},
      {16000, 44100, kResampleLinearPlain, 0, linear_interp},
  };
  for (const Case& c : cases) {
    auto st = Make(c.in, c.out, 1, c.method, 8, c.pick);
    EXPECT_EQ(c.routine, st->routine) << c.in << "->" << c.out << " method " << c.method;
  }
}

TEST(RationalResamplerTest, ZeroStuffingDoublesTheCountAndKeepsTheLevel) {
  auto st = Make(8000, 16000, 1, kResampleShannon, 12);
  std::vector<int16_t> in(80), out(160);
  double peak = 0;
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 80; ++i) {
      // The block number enters the sine's argument so that the tone runs on without a jump
      // between calls.
      in[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 500 * (block * 80 + i) / 8000.0));
    }
    int n = 0;
    resample_proc(st.get(), in.data(), 80, out.data(), &n);
    ASSERT_EQ(160, n);
    // The first ten blocks are left out of the peak so that the filter's start-up does not count.
    if (block >= 10) {
      for (int16_t v : out) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    }
  }
  // Putting a zero after each sample halves the tone's level, so a peak near 10000 shows that the
  // gain of L = 2 is made up.
  EXPECT_NEAR(10000, peak, 300);
}

TEST(RationalResamplerTest, PickingKeepsTheStrideAcrossCalls) {
  auto st = Make(48000, 16000, 1, kResampleShannon, 8, 1);
  std::vector<int16_t> in(10), out(10);
  // With a stride of 3, call 0 picks 0, 3, 6 and 9, call 1 picks 12, 15 and 18, call 2 picks 21,
  // 24 and 27, and call 3 starts on 30, which repeats the pattern.
  const int expected[] = {4, 3, 3, 4, 3, 3};
  int next = 0;
  for (int call = 0; call < 6; ++call) {
    for (int i = 0; i < 10; ++i) in[i] = static_cast<int16_t>(call * 10 + i);
    int n = 0;
    resample_proc(st.get(), in.data(), 10, out.data(), &n);
    ASSERT_EQ(expected[call], n) << "call " << call;
    for (int i = 0; i < n; ++i, next += 3) EXPECT_EQ(next, out[i]);
  }
}

TEST(RationalResamplerTest, PlainInterpolatorWithEqualRatesDelaysByOneSample) {
  // Equal rates reduce to L = M = 1, whose single table entry has step 1, frac 0 and rest 1, so
  // each output is the input before it. The 11 stays in the channel state until the next call.
  auto st = Make(16000, 16000, 1, kResampleLinearPlain, 0);
  const int16_t in[] = {5, -7, 9, 11};
  int16_t out[8] = {};
  int n = 0;
  resample_proc(st.get(), in, 4, out, &n);
  ASSERT_EQ(4, n);
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(5, out[1]);
  EXPECT_EQ(-7, out[2]);
  EXPECT_EQ(9, out[3]);
  resample_proc(st.get(), in, 1, out, &n);
  ASSERT_EQ(1, n);
  EXPECT_EQ(11, out[0]);
}

TEST(RationalResamplerTest, LinearMethodsGiveTheSameOutputInAnyBlockSize) {
  for (int method : {kResampleLinear1, kResampleLinear4}) {
    for (int in_rate : {16000, 44100}) {
      const int out_rate = in_rate == 16000 ? 44100 : 16000;
      std::vector<int16_t> in(4410);
      for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i) + 3000 * std::sin(0.31 * i));
      }
      auto whole = Make(in_rate, out_rate, 1, method, 8);
      // Rising from 16000 to 44100 gives about 2.76 outputs per input, so three times the input
      // length is enough room.
      std::vector<int16_t> a(in.size() * 3), b(in.size() * 3);
      int na = 0;
      resample_proc(whole.get(), in.data(), static_cast<int>(in.size()), a.data(), &na);
      auto pieces = Make(in_rate, out_rate, 1, method, 8);
      int nb = 0;
      for (size_t pos = 0; pos < in.size();) {
        // 4410 is not a multiple of 97, so the last piece has 45 samples, and the cuts fall at
        // varying phases of the step table.
        const int len = std::min<int>(97, static_cast<int>(in.size() - pos));
        int n = 0;
        resample_proc(pieces.get(), in.data() + pos, len, b.data() + nb, &n);
        nb += n;
        pos += len;
      }
      ASSERT_EQ(na, nb);
      // Exact equality holds only if index, phase, last sample and filter history all survive the
      // cut between calls.
      for (int i = 0; i < na; ++i) ASSERT_EQ(a[i], b[i]) << i;
      EXPECT_NEAR(in.size() * static_cast<double>(out_rate) / in_rate, na, 2);
    }
  }
}

TEST(RationalResamplerTest, StereoRunsEachChannelOnItsOwnState) {
  auto st = Make(8000, 16000, 2, kResampleShannon, 8);
  std::vector<int16_t> in(160), out(320);
  for (int i = 0; i < 80; ++i) {
    in[2 * i] = static_cast<int16_t>(5000 * std::sin(0.3 * i));
    in[2 * i + 1] = 0;
  }
  int n = 0;
  // Counts cover both channels: 160 values are 80 stereo frames, and doubling the rate gives 320
  // values.
  resample_proc(st.get(), in.data(), 160, out.data(), &n);
  ASSERT_EQ(320, n);
  int left_nonzero = 0;
  for (int i = 0; i < 160; ++i) {
    // The right input is silent, so a single nonzero value here would mean that filter history
    // leaked from the left channel.
    EXPECT_EQ(0, out[2 * i + 1]);
    left_nonzero += out[2 * i] != 0;
  }
  EXPECT_GT(left_nonzero, 100);
}

TEST(RationalResamplerDeathTest, RefusesRatiosBeyondTheLimits) {
  auto owner = std::make_unique<ResampleState>();
  ResampleState* st = owner.get();
  // 44099 and 48000 share no common factor, so the ratio cannot be reduced. The state is filled by
  // hand because Make would run resample_cfg outside EXPECT_DEATH and end the test process itself.
  st->in_rate = 44099;
  st->out_rate = 48000;
  st->channels = 1;
  st->order = 8;
  st->method = kResampleLinear1;
  EXPECT_DEATH(resample_cfg(st), "resample_cfg");
}

}  // namespace
}  // namespace pelmor_apm
