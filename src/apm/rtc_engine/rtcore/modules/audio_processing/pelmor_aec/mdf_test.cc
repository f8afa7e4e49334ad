/*
 * Runs the echo canceller state through its public calls and compares the SSE2 kernels with the
 * portable ones. Room echo, silence and a poisoned filter are each fed in frames of kFrame
 * samples, and the tests then read the result from the output samples, from control requests and
 * from the state's own fields. Each test makes its own state, while the room scenes come from a
 * shared helper and captured log lines pass through a file-level pointer. Random input uses fixed
 * seeds, so a failure repeats on the next run.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_test_scene.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_kernels.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

namespace pelmor_apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 128;
constexpr int kBlocks = 42;  // 5376 taps: 336 ms, beyond the 40 ms delay and 150 ms tail

// Ties destruction to the pointer, so a test that leaves early through a failed ASSERT still
// releases its state.
struct EchoDeleter {
  void operator()(EchoState* st) const { speex_echo_destroy(st); }
};
using EchoPtr = std::unique_ptr<EchoState, EchoDeleter>;

// The second argument of the create call is the filter length in samples, so Make(8) asks for 1024
// taps and the state then reports M as 8.
EchoPtr Make(int blocks = kBlocks) {
  return EchoPtr(speex_echo_create(kFrame, blocks * kFrame, 1, 1));
}

using testing_scene::EchoScene;
using testing_scene::Energy;

// The sink is a plain function with no user argument, so the captured lines have to travel through
// this pointer. It must point at a live vector for as long as Capture is installed.
std::vector<std::string>* g_lines = nullptr;
void Capture(const char* line, int length) { g_lines->emplace_back(line, length); }

// White and pink far ends as two tests, so the long runs spread over the test shards.
class MdfRoomTest : public ::testing::TestWithParam<bool> {};

TEST_P(MdfRoomTest, ConvergesOnASyntheticRoomToAtLeast15Db) {
  constexpr int kSeconds = 6;
  const bool pink = GetParam();
  // 640 samples are 40 ms at 16 kHz, the delay named beside kBlocks.
  const EchoScene& s = testing_scene::SharedEchoScene(kRate * kSeconds, pink, 3.f, 640);
  EchoPtr st = Make();
  std::vector<int16_t> out(s.mic.size());
  for (size_t pos = 0; pos + kFrame <= s.mic.size(); pos += kFrame) {
    speex_echo_process(st.get(), s.mic.data() + pos, s.far.data() + pos, out.data() + pos,
                       nullptr);
  }
  // After 5 s of convergence, over the last second.
  const int from = kRate * 5;
  // Rounded down to whole frames because the loop never writes a partial last one. With 96000
  // samples that is 750 full frames, which leaves n = 16000, one second.
  const int n = static_cast<int>(s.mic.size()) / kFrame * kFrame - from;
  const double erle =
      10.0 * std::log10(Energy(s.mic.data() + from, n) / (Energy(out.data() + from, n) + 1.0));
  EXPECT_GE(erle, 15.0) << (pink ? "pink" : "white");
  std::printf("ERLE %s %.1f dB\n", pink ? "pink" : "white", erle);
  int16_t adapted = 0;
  speex_echo_ctl(st.get(), kEchoGetAdapted, &adapted);
  EXPECT_EQ(adapted, 1);
  // Starts at -1 so that a request which writes nothing cannot pass for zero resets.
  int resets = -1;
  speex_echo_ctl(st.get(), kEchoGetResetCount, &resets);
  EXPECT_EQ(resets, 0);
}

INSTANTIATE_TEST_SUITE_P(MdfTest, MdfRoomTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two cases in the test output, where gtest would otherwise
                           // use the indices 0 and 1.
                           return info.param ? "Pink" : "White";
                         });

TEST(MdfTest, SilenceStaysSilentWithAZeroFilter) {
  EchoPtr st = Make();
  // The output starts at 5 and dominant at -1, so the zeros checked below must have been written
  // by the canceller.
  std::vector<int16_t> zero(kFrame, 0), out(kFrame, 5);
  int dominant = -1;
  for (int k = 0; k < 50; ++k)
    speex_echo_process(st.get(), zero.data(), zero.data(), out.data(), &dominant);
  for (int16_t v : out) EXPECT_EQ(v, 0);
  EXPECT_EQ(dominant, 0);
  EXPECT_EQ(st->screwed_up, 0);
}

TEST(MdfTest, FortyFramesOfNotANumberResetOnceAndLog) {
  EchoPtr st = Make(4);
  std::vector<std::string> lines;
  g_lines = &lines;
  ApmLogSetSink(Capture);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-3000, 3000);
  std::vector<int16_t> near(kFrame), far(kFrame), out(kFrame);
  // One bad weight is enough to spoil the filter output. Frames 0 to 38 must come out as zeros,
  // frame 39 (the fortieth) must raise the reset flag, and the frames after it must show the flag
  // down again.
  st->W[5] = std::numeric_limits<float>::quiet_NaN();
  int16_t flag = 0;
  for (int k = 0; k < 60; ++k) {
    for (int i = 0; i < kFrame; ++i) {
      near[i] = static_cast<int16_t>(dist(rng));
      far[i] = static_cast<int16_t>(dist(rng));
    }
    speex_echo_process(st.get(), near.data(), far.data(), out.data(), nullptr);
    speex_echo_ctl(st.get(), kEchoGetResetFlag, &flag);
    EXPECT_EQ(flag, k == 39 ? 1 : 0) << k;
    if (k < 39) {
      for (int16_t v : out) ASSERT_EQ(v, 0) << k;
    }
  }
  // The sink is removed before the pointer it uses is cleared, the reverse of the setup order.
  ApmLogSetSink(nullptr);
  g_lines = nullptr;
  int resets = 0;
  speex_echo_ctl(st.get(), kEchoGetResetCount, &resets);
  EXPECT_EQ(resets, 1);
  // An ASSERT, because the checks below index lines[0], which does not exist in an empty vector.
  // It also proves that the bad frames before the reset logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[PelmorApm]: (mdf: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[audio] The echo canceller started acting funny and got slapped "
                          "(reset). It swears it will behave now. index"),
            std::string::npos);
  EXPECT_TRUE(std::isfinite(speex_echo_get_score(st.get())));
}

TEST(MdfTest, RequestsReportAndRefuseWhatTheStateCannotHold) {
  EchoPtr st = Make(8);
  int v = 0;
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoGetFrameSize, &v), 0);
  EXPECT_EQ(v, kFrame);
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoGetImpulseResponseSize, &v), 0);
  EXPECT_EQ(v, 8 * kFrame);
  // More blocks than at creation would run past the filter arrays.
  v = 9;
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoSetBlocks, &v), -1);
  v = 0;
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoSetBlocks, &v), -1);
  // Both refused requests, one above the created size and one of zero, must leave the block count
  // as it was.
  EXPECT_EQ(st->M, 8);
  v = 3;
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoSetBlocks, &v), 0);
  EXPECT_EQ(speex_echo_ctl(st.get(), kEchoGetImpulseResponseSize, &v), 0);
  EXPECT_EQ(v, 3 * kFrame);
  std::vector<int16_t> zero(kFrame, 0), out(kFrame);
  // Nothing is asserted on the output; the frame is there to run the filter once with the reduced
  // block count.
  speex_echo_process(st.get(), zero.data(), zero.data(), out.data(), nullptr);
  EXPECT_EQ(speex_echo_ctl(st.get(), 99, &v), -1);
  EXPECT_EQ(speex_echo_create(100, 1000, 1, 1), nullptr);
  EXPECT_EQ(speex_echo_create(kFrame, 1000, 2, 1), nullptr);
}

// The vector kernels against the portable ones, every size and start offset.
TEST(MdfTest, VectorKernelsMatchPortableKernels) {
  // The null test comes first, since the table pointer is dereferenced further down. A machine
  // without SSE2 skips the test instead of failing it.
  if (kMdfSse2Kernels == nullptr || !cpu_has_feature(kCpuFeatureSse2)) {
    GTEST_SKIP() << "sse2 kernels not available";
  }
  const MdfKernels& p = kMdfPortableKernels;
  const MdfKernels& v = *kMdfSse2Kernels;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1000.f, 1000.f);
  // The tolerance is relative, with a floor near zero: 1e-5 around 0 and about 0.01 around 1000.
  // Exact equality would be too strict, as vector code may add the same terms in another order and
  // round differently.
  auto close = [](float a, float b) { return std::fabs(a - b) <= 1e-5f * (1.f + std::fabs(a)); };
  for (int N = 4; N <= 512; N *= 2) {
    // Each step moves the data by one float (4 bytes), so the kernels also meet pointers that are
    // not on a 16-byte boundary.
    for (int offset = 0; offset < 4; ++offset) {
      const int B = 3;
      std::vector<float> X(N * B + offset), W(N * B + offset), acc_p(N + offset), acc_v(N + offset);
      for (auto* vec : {&X, &W}) {
        for (float& f : *vec) f = uni(rng);
      }
      const float* x = X.data() + offset;
      const float* w = W.data() + offset;
      p.product(x, w, acc_p.data() + offset, N, B);
      v.product(x, w, acc_v.data() + offset, N, B);
      // Works on the accumulators that product has just filled, so the single comparison below
      // covers both kernels.
      p.product_accumulate(x, w, acc_p.data() + offset, N, 2);
      v.product_accumulate(x, w, acc_v.data() + offset, N, 2);
      for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(close(acc_p[offset + i], acc_v[offset + i])) << N << " " << offset << " " << i;
      }
      std::vector<float> prop_p(B), prop_v(B);
      // The returned value is compared exactly, unlike the weights written to prop_p and prop_v,
      // which get the tolerance.
      EXPECT_EQ(p.block_weights(w, N, B, 1, prop_p.data()),
                v.block_weights(w, N, B, 1, prop_v.data()));
      for (int i = 0; i < B; ++i) ASSERT_TRUE(close(prop_p[i], prop_v[i]));
      std::vector<float> power(N / 2 + 1), phi_p(N + offset), phi_v(N + offset);
      // The absolute value keeps the random powers from being negative.
      for (float& f : power) f = std::fabs(uni(rng));
      p.gradient(power.data(), 0.3f, x, w, phi_p.data() + offset, N);
      v.gradient(power.data(), 0.3f, x, w, phi_v.data() + offset, N);
      for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(close(phi_p[offset + i], phi_v[offset + i])) << N << " " << offset << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace pelmor_apm
