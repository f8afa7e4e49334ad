#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "testing/allocation_counter/allocation_counter.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/spoken_text.h"

namespace pelmor_apm {
namespace {

std::vector<int16_t> Noise(size_t n, int amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<int16_t> x(n);
  for (int16_t& v : x) v = static_cast<int16_t>(dist(rng));
  return x;
}

class CaptureChainTest : public ApmTest {
 protected:
  // Runs `in` through in blocks of `block`; appends what comes back (outCount samples) to
  // `out` and the outCount of every call to `counts`.
  void Run(const std::vector<int16_t>& in, int block, std::vector<int16_t>* out,
           std::vector<int>* counts = nullptr) {
    std::vector<int16_t> buf(static_cast<size_t>(block) * 6 + 8);
    for (size_t pos = 0; pos + block <= in.size(); pos += block) {
      int n = -1;
      ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, &in[pos], block, buf.data(), &n), 0);
      out->insert(out->end(), buf.begin(), buf.begin() + n);
      if (counts != nullptr) counts->push_back(n);
    }
  }
};

TEST_F(CaptureChainTest, EveryModuleOffIsBitExact) {
  Make(0, 0, 0, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 48000, 48000, 48000), 0);
  const std::vector<int16_t> in = Noise(480 * 50, 32767, 1);
  std::vector<int16_t> out;
  std::vector<int> counts;
  Run(in, 480, &out, &counts);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](int n) { return n == 480; }));
}

// Blocks shorter than a frame go through the FIFOs: silence with outCount 0 until a frame
// is ready, then the same stream, delayed and continuous.
TEST_F(CaptureChainTest, ShortBlocksComeBackDelayedThroughTheFifo) {
  Make(0, 0, 0, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 48000, 48000, 48000), 0);
  const std::vector<int16_t> in = Noise(256 * 60, 20000, 2);
  int16_t first[256];
  std::fill(first, first + 256, 77);
  int n = -1;
  ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 256, first, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(std::all_of(first, first + 256, [](int16_t v) { return v == 0; }));

  std::vector<int16_t> out;
  std::vector<int> counts;
  Run(std::vector<int16_t>(in.begin() + 256, in.end()), 256, &out, &counts);
  ASSERT_GT(out.size(), 256u * 50);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  EXPECT_TRUE(std::all_of(counts.begin() + 3, counts.end(), [](int c) { return c == 256; }));
}

TEST_F(CaptureChainTest, OutputCountFollowsTheRates) {
  struct Case {
    int near, out, block, expected;
  };
  const Case cases[] = {
      {48000, 44100, 480, 441}, {44100, 48000, 441, 480}, {48000, 22050, 960, 441},
      {22050, 22050, 441, 441}, {16000, 48000, 160, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.near << " -> " << c.out);
    Make(0, 0, 1, 0);
    ASSERT_EQ(PelmorAP_Init(h_, 1, 1, c.near, 16000, c.out), 0);
    const std::vector<int16_t> in = Noise(static_cast<size_t>(c.block) * 20, 3000, 3);
    std::vector<int16_t> out;
    std::vector<int> counts;
    Run(in, c.block, &out, &counts);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [&](int n) { return n == c.expected; }));
    // 22050 Hz has no whole 10 ms frame: two 10 ms steps per call.
    const int steps = c.near == 22050 || c.out == 22050 ? 2 : 1;
    EXPECT_EQ(h_->frame_count, 20 * steps);
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

// With only detection-only howling on, a step splits, DC-filters and re-synthesises the
// bands: a tone in any band comes back at its level (the all-pass band splitters shift
// phases, so levels are compared, not waveforms).
TEST_F(CaptureChainTest, BandSplitAndSynthesisKeepTonesInEveryBand) {
  struct Case {
    int rate;
    float freqs[3];
  };
  const Case cases[] = {{16000, {700.f, 3100.f, 6300.f}},
                        {32000, {700.f, 9300.f, 13100.f}},
                        {48000, {700.f, 11300.f, 19100.f}}};
  for (const Case& c : cases) {
    for (float f : c.freqs) {
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, tone " << f);
      Make(0, 0, 0, 1);
      ASSERT_EQ(PelmorAP_Init(h_, 1, 1, c.rate, 16000, c.rate), 0);
      ASSERT_EQ(Set<int32_t>(kApmParamHowlingMode, 1), 0);
      std::vector<int16_t> in(static_cast<size_t>(c.rate) / 4);
      for (size_t t = 0; t < in.size(); ++t) {
        in[t] = static_cast<int16_t>(3000.f *
                                     std::sin(2.f * static_cast<float>(M_PI) * f * t / c.rate));
      }
      std::vector<int16_t> out;
      Run(in, c.rate / 100, &out);
      ASSERT_EQ(out.size(), in.size());
      double in_energy = 0.0, out_energy = 0.0;
      for (size_t i = in.size() / 2; i < in.size(); ++i) {
        in_energy += static_cast<double>(in[i]) * in[i];
        out_energy += static_cast<double>(out[i]) * out[i];
      }
      EXPECT_NEAR(10.0 * std::log10(out_energy / in_energy), 0.0, 0.5);
      PelmorAP_Destroy(h_);
      h_ = nullptr;
    }
  }
}

// A block that does not fit the FIFOs is refused whole; the stream goes on as if it had not
// been offered.
TEST_F(CaptureChainTest, RefusesBlocksTheFifosCannotHold) {
  Make(0, 0, 0, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 8000, 8000, 48000), 0);
  const std::vector<int16_t> in = Noise(kSampleFifoSize, 1000, 4);
  std::vector<int16_t> out(6 * kSampleFifoSize);
  int n = -1;
  ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 40, out.data(), &n), 0);
  n = -1;
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), kSampleFifoSize, out.data(), &n),
            kPelmorApErrTooManySamples);
  // Fits the input ring, but its frames would overflow the output ring (six times as many).
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 10000, out.data(), &n),
            kPelmorApErrTooManySamples);
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), -1, out.data(), &n),
            kPelmorApErrTooManySamples);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(sample_ring_available(&h_->in_fifo), 40);
  EXPECT_EQ(Count("10000 samples do not fit the FIFO.\n"), 1);

  // The 40 held samples and 120 new ones make two frames, 960 samples out; 720 are owed.
  ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data() + 40, 120, out.data(), &n), 0);
  EXPECT_EQ(n, 720);
  EXPECT_EQ(sample_ring_available(&h_->in_fifo), 0);
}

// A stage that fails ends the frame with 6 and leaves the output unwritten.
TEST_F(CaptureChainTest, FailingStagesReturnSixWithoutOutput) {
  // A resampler that refuses its block.
  Make(0, 0, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 48000, 16000, 44100), 0);
  h_->out_resampler[0].marker = 0;
  std::vector<int16_t> in = Noise(480, 1000, 5), out(480, 123);
  int n = 0;
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 480, out.data(), &n), kPelmorApErrProcess);
  EXPECT_EQ(Count("something wrong when resampling."), 1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 123; }));
  PelmorAP_Destroy(h_);

  // A suppressor set up for another format.
  Make(0, 1, 1, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 48000, 16000, 48000), 0);
  ASSERT_EQ(PelmorNs_Init(h_->ns[0], 16000), 0);
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 480, out.data(), &n), kPelmorApErrProcess);
  EXPECT_EQ(Count("something wrong when processing capture audio."), 1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 123; }));
  // The same failure on the FIFO path takes nothing out.
  n = -1;
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 256, out.data(), &n), 0);
  EXPECT_EQ(PelmorAP_ProcessCaptureAudio(h_, in.data(), 256, out.data(), &n), kPelmorApErrProcess);
  EXPECT_EQ(n, 0);
}

// Speech bursts over digital silence through noise suppression in 20 ms pairing: the output
// is the input, one 10 ms pairing frame plus the analysis overlap (352 samples) later. The
// mildest suppressor policy (2) keeps clean speech intact; the stronger ones shave it by
// design, which would hide a misaligned or corrupted frame less clearly.
TEST_F(CaptureChainTest, SuppressedSpeechComesBackAlignedAndClean) {
  const std::vector<int16_t> speech =
      morvo_testing::SpokenText("en", 160, "the quick brown fox jumps over the lazy dog");
  if (speech.empty()) MORVO_SKIP_OR_FAIL_IN_CI() << "espeak-ng or ffmpeg missing";
  std::vector<int16_t> in(8000, 0);
  for (int burst = 0; burst < 2; ++burst) {
    in.insert(in.end(), speech.begin(), speech.end());
    in.insert(in.end(), 8000, 0);
  }
  in.resize(in.size() / 160 * 160);

  Make(0, 1, 0, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
  ASSERT_EQ(Set<int32_t>(kApmParamAnsMode, 2), 0);
  ASSERT_EQ(h_->ns_frame_mode, 1);
  std::vector<int16_t> out;
  Run(in, 160, &out);
  ASSERT_EQ(out.size(), in.size());

  auto snr = [&](int delay) {
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i + delay < out.size(); ++i) {
      const double d = static_cast<double>(out[i + delay]) - in[i];
      signal += static_cast<double>(in[i]) * in[i];
      error += d * d;
    }
    return 10.0 * std::log10(signal / std::max(error, 1.0));
  };
  const double aligned = snr(352);
  EXPECT_GE(aligned, 30.0);
  EXPECT_GT(aligned, snr(351) + 3.0);
  EXPECT_GT(aligned, snr(353) + 3.0);
}

TEST_F(CaptureChainTest, ChannelCopyGivesBothChannelsTheCancelledFirstChannel) {
  Make(1, 0, 0, 0);
  ASSERT_EQ(PelmorAP_Init(h_, 2, 1, 16000, 16000, 16000), 0);
  ASSERT_EQ(Set<uint8_t>(kApmParamChannelCopy, 1), 0);
  std::vector<int16_t> in = Noise(320 * 500, 3000, 6);
  for (size_t i = 1; i < in.size(); i += 2) in[i] = static_cast<int16_t>(in[i] / 3 + 500);
  std::vector<int16_t> out;
  Run(in, 320, &out);
  ASSERT_EQ(out.size(), in.size());
  bool same = true, changed = false;
  for (size_t i = 0; i < out.size(); i += 2) {
    same = same && out[i] == out[i + 1];
    changed = changed || out[i + 1] != in[i + 1];
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Count("aec info - delayIdx = "), 1);  // after 500 steps
}

TEST_F(CaptureChainTest, AgcStatusIsLoggedEvery500StepsUnlessTheGainIsZero) {
  for (int16_t gain : {9, 0}) {
    SCOPED_TRACE(gain);
    CapturedLines().clear();
    Make(0, 0, 1, 0);
    ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 8000, 8000, 8000), 0);
    ASSERT_EQ(Set<int16_t>(kApmParamComGain, gain), 0);
    std::vector<int16_t> out;
    Run(Noise(80 * 1100, 2000, 7), 80, &out);
    EXPECT_EQ(Count("pelmor agc status, cost = "), gain == 0 ? 0 : 2);
    EXPECT_EQ(Count("Params::SampleRate = 8000, MicNum = 1, RefNum = 1, AECon = 0"), 1);
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

// A tone fed back through a 150 ms loop howls. Detection only (mode 1) keeps reporting, at
// most once per 400 steps; suppression (mode 2) reports once, its result 2 silencing the rest.
TEST_F(CaptureChainTest, HowlingReportsAreSpacedAndOnce) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    CapturedLines().clear();
    Make(0, 0, 0, 1);
    ASSERT_EQ(PelmorAP_Init(h_, 1, 1, 16000, 16000, 16000), 0);
    ASSERT_EQ(Set<int32_t>(kApmParamHowlingMode, mode), 0);
    constexpr int kLoop = 2400;
    constexpr int kSteps = 1400;
    std::vector<int16_t> y(static_cast<size_t>(kSteps) * 160, 0);
    int16_t frame[160];
    for (int step = 0; step < kSteps; ++step) {
      for (int i = 0; i < 160; ++i) {
        const int t = step * 160 + i;
        float v = 3277.f * std::sin(2.f * static_cast<float>(M_PI) * 1000.f * t / 16000.f);
        if (t >= kLoop) v += 2.f * y[t - kLoop];
        frame[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, v)));
      }
      int n = 0;
      ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, frame, 160, &y[step * 160], &n), 0);
    }
    std::vector<double> at;
    const std::string key = "Howling info howling happened at ";
    for (const std::string& line : CapturedLines()) {
      const size_t p = line.find(key);
      if (p != std::string::npos) at.push_back(std::stod(line.substr(p + key.size())));
    }
    if (mode == 1) {
      ASSERT_GE(at.size(), 2u);
      for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 4.0 - 1e-9);
    } else {
      EXPECT_EQ(at.size(), 1u);
    }
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

TEST_F(CaptureChainTest, NoAllocationPerFrame) {
  PelmorAP_SetLogCallback([](const char*, int) {});
  Make(1, 1, 1, 1);
  ASSERT_EQ(PelmorAP_Init(h_, 2, 1, 48000, 16000, 44100), 0);
  const std::vector<int16_t> in = Noise(512 * 120, 3000, 8);
  std::vector<int16_t> out(2048);
  auto block = [&](size_t i) {
    int n = 0;
    return PelmorAP_ProcessCaptureAudio(h_, &in[512 * i], 512, out.data(), &n);
  };
  for (size_t i = 0; i < 20; ++i) ASSERT_EQ(block(i), 0);
  const int before = morvo_testing::AllocationCount();
  for (size_t i = 20; i < 120; ++i) ASSERT_EQ(block(i), 0);
  EXPECT_EQ(morvo_testing::AllocationCount(), before);
  ASSERT_GT(before, 0);  // the hook sees the module's allocations
}

}  // namespace
}  // namespace pelmor_apm
