// Recorded output of the capture chain and of its noise suppression on a fixed signal: the
// digests below were taken from the implementation before its kernels were rewritten for
// speed, so any change to a sample or a float bit shows here. A deliberate change of the
// processing updates them (the failure message prints the new value).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/three_band_filter_bank.h"

namespace pelmor_apm {
namespace {

// FNV-1a over the bytes of the values.
class Digest {
 public:
  template <typename T>
  void Add(const T* v, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(v);
    for (size_t i = 0; i < n * sizeof(T); ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ull;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

// 12 s at 48 kHz built with integer arithmetic only (the same on every compiler): voiced
// syllables over noise, a steady chord over noise, noise alone, then syllables again.
std::vector<int16_t> Scene48k() {
  constexpr int kSeconds = 12;
  std::vector<int16_t> x(48000 * kSeconds);
  uint32_t seed = 12345;
  int32_t formant = 0, phase = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    int32_t v = static_cast<int32_t>(seed >> 22) - 512;  // noise, about +-512
    const int second = static_cast<int>(i / 48000);
    const int ms = static_cast<int>(i % 48000) / 48;
    if (second < 3 || second >= 9) {
      // Syllables of 200 ms every 300 ms, pitch gliding between about 100 and 220 Hz.
      const int period = 220 + static_cast<int>((i / 480) % 260);
      const int32_t pulse = ++phase >= period ? (phase = 0, 24000) : 0;
      formant += (pulse - formant) / 6;
      if (ms % 300 < 200) v += formant;
    } else if (second < 6) {
      // Three square waves (about 220, 277 and 330 Hz).
      const int32_t a = (i / 109) % 2 ? 3000 : -3000;
      const int32_t b = (i / 87) % 2 ? 2500 : -2500;
      const int32_t c = (i / 73) % 2 ? 2000 : -2000;
      v += a + b + c;
    }
    x[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  }
  return x;
}

std::vector<int16_t> Decimate(const std::vector<int16_t>& x, int factor) {
  std::vector<int16_t> y(x.size() / factor);
  for (size_t i = 0; i < y.size(); ++i) y[i] = x[i * factor];
  return y;
}

class OutputRecordTest : public ApmTest {};

TEST_F(OutputRecordTest, CaptureChainOutputIsUnchanged) {
  struct Case {
    const char* name;
    uint8_t aec;
    int rate;
    int channels;
    int ans_mode;  // -1: the default
    uint64_t digest;
  };
  const Case cases[] = {
      {"48k mono NS AGC", 0, 48000, 1, -1, 0x39187dd686e8152full},
      {"48k mono AEC NS AGC", 1, 48000, 1, -1, 0x39187dd686e8152full},
      {"48k mono NS policy 0 AGC", 0, 48000, 1, 0, 0x80d88ba4123de913ull},
      {"48k stereo AEC NS AGC", 1, 48000, 2, -1, 0x2e098d17e57d3fc2ull},
      {"32k mono NS AGC", 0, 32000, 1, -1, 0xac50a21f6bed5516ull},
      {"16k mono AEC NS AGC", 1, 16000, 1, -1, 0x53ee57e3ca13f62bull},
  };
  const std::vector<int16_t> scene = Scene48k();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> mono = c.rate == 48000 ? scene : Decimate(scene, 48000 / c.rate);
    // The second channel is the first one delayed and attenuated.
    std::vector<int16_t> in(mono.size() * c.channels);
    for (size_t i = 0; i < mono.size(); ++i) {
      in[i * c.channels] = mono[i];
      if (c.channels == 2) in[i * 2 + 1] = static_cast<int16_t>(i >= 37 ? mono[i - 37] / 2 : 0);
    }
    Make(c.aec, 1, 1, 0);
    ASSERT_EQ(PelmorAP_Init(h_, c.channels, 1, c.rate, 16000, c.rate), 0);
    if (c.ans_mode >= 0) {
      ASSERT_EQ(Set<int32_t>(kApmParamAnsMode, c.ans_mode), 0);
    }
    const int frame = c.rate / 100 * c.channels;
    std::vector<int16_t> out(frame);
    Digest d;
    for (size_t pos = 0; pos + frame <= in.size(); pos += frame) {
      int n = -1;
      ASSERT_EQ(PelmorAP_ProcessCaptureAudio(h_, &in[pos], frame, out.data(), &n), 0);
      ASSERT_EQ(n, frame);
      d.Add(out.data(), out.size());
    }
    EXPECT_EQ(d.value(), c.digest) << std::hex << "0x" << d.value();
    PelmorAP_Destroy(h_);
    h_ = nullptr;
  }
}

// The suppressor's float output, bit for bit, on the three bands of the scene, with the
// music flags it derived, under the music policy (0) and the default one (3).
TEST_F(OutputRecordTest, NoiseSuppressionFloatsAreUnchanged) {
  const std::vector<int16_t> scene = Scene48k();
  struct Case {
    int policy;
    uint64_t digest;
  };
  for (const Case& c : {Case{0, 0xb830c2fda37ff6deull}, Case{3, 0x6c015d91947bc333ull}}) {
    SCOPED_TRACE(c.policy);
    NsInstance* ns = PelmorNs_Create();
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(PelmorNs_Init(ns, 48000), 0);
    ASSERT_EQ(PelmorNs_set_policy(ns, c.policy, 1.f), 0);
    ThreeBandBank bank(480);
    float frame[480], bands[3][160];
    float* split[3] = {bands[0], bands[1], bands[2]};
    Digest d;
    for (size_t pos = 0; pos + 480 <= scene.size(); pos += 480) {
      for (int i = 0; i < 480; ++i) frame[i] = scene[pos + i];
      bank.Analysis(frame, 480, split);
      d.Add(&bands[0][0], 480);
      PelmorNs_Analyze(ns, bands[0]);
      ASSERT_EQ(PelmorNs_Process(ns, split, 3, split), 0);
      d.Add(&bands[0][0], 480);
      const uint8_t flags[2] = {ns->music_now, ns->music_held};
      d.Add(flags, 2);
    }
    EXPECT_EQ(d.value(), c.digest) << std::hex << "0x" << d.value();
    PelmorNs_Free(ns);
  }
}

// The classifier's features and probabilities of both networks, and the 480-point transform
// it takes them from.
TEST_F(OutputRecordTest, ClassifierFeaturesAreUnchanged) {
  const std::vector<int16_t> scene = Decimate(Scene48k(), 3);
  Digest d;
  for (int selector : {0, 1}) {
    MusicDetState st;
    ASSERT_EQ(musicdet_init(&st, 16000, selector), 0);
    float features[kMusicDetFeatures];
    for (size_t pos = 0; pos + 320 <= scene.size(); pos += 320) {
      if (musicdet_analyze(&st, scene.data(), 320, static_cast<int>(pos), features) == 1)
        d.Add(features, kMusicDetFeatures);
      MusicDetOutput out;
      musicdet_getinfo(&st, &out);
      d.Add(&out.prob, 1);
    }
    musicdet_free(&st);
  }
  CfftState* fft = cfft_alloc(480);
  ASSERT_NE(fft, nullptr);
  std::vector<CfftComplex> in(480), out(480);
  for (int i = 0; i < 480; ++i) in[i] = {scene[4000 + i] / 32768.f, scene[9000 + i] / 32768.f};
  cfft_forward(fft, in.data(), out.data());
  d.Add(out.data(), out.size());
  cfft_free(fft);
  EXPECT_EQ(d.value(), 0x49bf9aeea3e946f2ull) << std::hex << "0x" << d.value();
}

}  // namespace
}  // namespace pelmor_apm
